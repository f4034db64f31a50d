/*
 * Answers questions about the desktop and user activity through the platform layer. The main one
 * is whether the user is busy and why, and it also supplies process image and user-store lookups.
 */
#include "kelvra/sys.hpp"

#include "kelvra/platform_access.hpp"

#include "platform/desktop.hpp"
#include "platform/processes.hpp"
#include "platform/system.hpp"
#include "platform/user_store.hpp"
#include "webshell/app.hpp"

namespace kelvra {

namespace {

// The window in front covers the whole of its monitor (not just the work area); a failing query says no.
bool foreground_covers_its_monitor(platform::Desktop& desktop) {
    const auto front = desktop.foreground_window();
    if (!front) return false;
    const auto class_name = desktop.window_class(front->id);
    // The desktop and taskbar windows span their monitor, so their classes are excluded from the
    // fullscreen test.
    if (!class_name || is_desktop_window_class(*class_name)) return false;
    const auto window = desktop.window_rect(front->id);
    const auto monitor = desktop.nearest_monitor(front->id);
    if (!window || !monitor) return false;
    const platform::Rect& screen = monitor->full;
    // Compared against the monitor's full rectangle, so a maximised window that leaves the taskbar
    // visible does not count.
    return window->left <= screen.left && window->top <= screen.top && window->right >= screen.right &&
           window->bottom >= screen.bottom;
}

bool main_window_visible(const webshell::AppHandle& app) {
    const auto window = app.window("main");
    if (!window) return false;
    const auto visible = window->is_visible();
    // A failing visibility query counts as not visible.
    return visible.ok() && *visible;
}

}  // namespace

bool is_desktop_window_class(std::string_view class_name) {
    return class_name == "Progman" || class_name == "WorkerW" || class_name == "Shell_TrayWnd" ||
           class_name == "Shell_SecondaryTrayWnd";
}

std::optional<std::filesystem::path> process_image_name(platform::Processes& processes, std::uint32_t pid) {
    return processes.image_path(pid);
}

bool notification_state_busy(platform::Desktop& desktop) { return desktop.notification_busy(); }

std::uint64_t idle_seconds(platform::Desktop& desktop) { return desktop.idle_seconds(); }

// Checks run in a fixed order and the first hit is returned: open main window, fullscreen
// foreground window, busy notification state, then recent input.
std::optional<std::string_view> is_user_busy(const webshell::AppHandle& app, std::uint64_t idle_threshold_secs) {
    if (main_window_visible(app)) return kBusyWindowOpen;
    const ShellPlatform* platform = app.try_state<ShellPlatform>();
    platform::Desktop* desktop = platform != nullptr && platform->system ? &platform->system->desktop() : nullptr;
    if (desktop != nullptr && foreground_covers_its_monitor(*desktop)) return kBusyFullscreenApp;
    if (desktop != nullptr && notification_state_busy(*desktop)) return kBusyPresentation;
    // With no desktop access, idle is taken as 0, so any threshold above 0 reports the user as
    // active.
    const std::uint64_t idle = desktop != nullptr ? idle_seconds(*desktop) : 0;
    // With a threshold of 300, idle 120 gives kBusyUserActive and idle 400 gives nullopt. A
    // threshold of 0 never reports active.
    if (idle < idle_threshold_secs) return kBusyUserActive;
    return std::nullopt;
}

std::optional<std::string> read_hkcu_string(const platform::UserStore& store, std::string_view subkey,
                                            std::string_view value_name) {
    return store.read_string(subkey, value_name);
}

}  // namespace kelvra
