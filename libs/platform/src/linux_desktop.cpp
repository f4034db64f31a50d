#include "platform/desktop.hpp"

#include "session_bus.hpp"
#include "x11_display.hpp"

namespace platform {
namespace {

class LinuxDesktop final : public Desktop {
public:
    std::optional<ForegroundWindow> foreground_window() override {
        const auto window = display_.active_window();
        if (!window) return std::nullopt;
        return ForegroundWindow{*window, display_.window_pid(*window).value_or(0)};
    }

    std::uint32_t window_process_id(WindowId window) override { return display_.window_pid(window).value_or(0); }
    std::optional<std::string> window_class(WindowId window) override { return display_.window_class(window); }
    std::optional<Rect> window_rect(WindowId window) override { return display_.window_rect(window); }
    std::optional<MonitorInfo> nearest_monitor(WindowId window) override { return display_.nearest_monitor(window); }

    // Windows of one program hosted inside another's window have no counterpart here: there are none to visit.
    void for_each_child_window(WindowId /*window*/, const std::function<bool(WindowId)>& /*visit*/) override {}

    bool notification_busy() override {
        if (const auto window = display_.active_window(); window && display_.is_fullscreen(*window).value_or(false))
            return true;
        return bus_.idle_inhibited();
    }

    std::uint64_t idle_seconds() override { return display_.idle_milliseconds().value_or(0) / 1000; }
    bool session_locked() override { return bus_.locked(); }
    void rest() override { display_.rest(); }

private:
    detail::X11Display display_;
    detail::SessionBus bus_;
};

}  // namespace

std::unique_ptr<Desktop> make_linux_desktop() { return std::make_unique<LinuxDesktop>(); }

}  // namespace platform
