/*
 * Answers desktop queries on an X11 session, taking window facts from an X11 display connection
 * and lock and idle-inhibit state from the session bus. A Wayland session gets the Wayland desktop
 * instead. The foreground source kinds are also named here for the log.
 */
#include "platform/desktop.hpp"

#include "session_bus.hpp"
#include "wayland_desktop.hpp"
#include "x11_display.hpp"

namespace platform {
namespace {

class LinuxDesktop final : public Desktop {
public:
    std::optional<ForegroundWindow> foreground_window() override {
        const auto window = display_.active_window();
        if (!window) return std::nullopt;
        // A window whose process id cannot be read is still reported, with pid 0.
        return ForegroundWindow{*window, display_.window_pid(*window).value_or(0)};
    }

    std::uint32_t window_process_id(WindowId window) override { return display_.window_pid(window).value_or(0); }
    std::optional<std::string> window_class(WindowId window) override { return display_.window_class(window); }
    std::optional<Rect> window_rect(WindowId window) override { return display_.window_rect(window); }
    std::optional<MonitorInfo> nearest_monitor(WindowId window) override { return display_.nearest_monitor(window); }

    // Windows of one program hosted inside another's window have no counterpart here: there are none to visit.
    void for_each_child_window(WindowId /*window*/, const std::function<bool(WindowId)>& /*visit*/) override {}

    // Busy when the active window is full screen, with an unreadable state counting as not full
    // screen; otherwise when something on the session bus inhibits idling.
    bool notification_busy() override {
        if (const auto window = display_.active_window(); window && display_.is_fullscreen(*window).value_or(false))
            return true;
        return bus_.idle_inhibited();
    }

    // Milliseconds are truncated to whole seconds, so 1999 ms gives 1, and an unreadable idle time
    // gives 0.
    std::uint64_t idle_seconds() override { return display_.idle_milliseconds().value_or(0) / 1000; }
    bool session_locked() override { return bus_.locked(); }
    ForegroundSourceInfo foreground_source() override { return {ForegroundSourceKind::x11, {}}; }
    void rest() override { display_.rest(); }

private:
    detail::X11Display display_;
    detail::SessionBus bus_;
};

}  // namespace

const char* source_name(ForegroundSourceKind kind) {
    switch (kind) {
        case ForegroundSourceKind::x11: return "x11";
        case ForegroundSourceKind::wlroots: return "wlroots";
        case ForegroundSourceKind::plasma: return "plasma";
        case ForegroundSourceKind::none: return "none";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "none";
}

std::string source_log_line(const ForegroundSourceInfo& info) {
    std::string line = std::string("desktop: foreground source ") + source_name(info.kind);
    // Only the none kind carries its reason, as in "desktop: foreground source none, nothing is
    // counted: <reason>".
    if (info.kind == ForegroundSourceKind::none) line += ", nothing is counted: " + info.reason;
    return line;
}

std::unique_ptr<Desktop> make_linux_desktop() {
    if (detail::wayland_session()) return detail::make_wayland_desktop();
    return std::make_unique<LinuxDesktop>();
}

}  // namespace platform
