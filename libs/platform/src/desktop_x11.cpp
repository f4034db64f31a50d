/*
 * A Desktop that knows nothing: no foreground window, process id 0, no class, rectangle or
 * monitor, no child windows visited, never busy, never idle and never locked.
 */
#include "platform/desktop.hpp"

namespace platform {
namespace {

class LinuxDesktop final : public Desktop {
public:
    std::optional<ForegroundWindow> foreground_window() override { return std::nullopt; }
    std::uint32_t window_process_id(WindowId) override { return 0; }
    std::optional<std::string> window_class(WindowId) override { return std::nullopt; }
    std::optional<Rect> window_rect(WindowId) override { return std::nullopt; }
    std::optional<MonitorInfo> nearest_monitor(WindowId) override { return std::nullopt; }
    void for_each_child_window(WindowId, const std::function<bool(WindowId)>&) override {}
    bool notification_busy() override { return false; }
    std::uint64_t idle_seconds() override { return 0; }
    bool session_locked() override { return false; }
};

}  // namespace

// Callers get a working object whose answers never change.
std::unique_ptr<Desktop> make_linux_desktop() { return std::make_unique<LinuxDesktop>(); }

}  // namespace platform
