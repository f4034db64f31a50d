// The desktop of a KDE Plasma Wayland session: the window list KWin offers to task managers
// (org_kde_plasma_window_management) tells the active window, its process and its full-screen state; the
// session's idle notification tells the idle time; the session bus tells lock and idle inhibition.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace platform::detail {

struct PlasmaDesktopOptions {
    // The compositor's socket as WAYLAND_DISPLAY names it; empty for WAYLAND_DISPLAY itself.
    std::string display;
    // How long to wait at start for the compositor to list its globals and windows.
    std::chrono::milliseconds probe_timeout{2000};
    // After the compositor has gone away, how long to wait before trying to connect again.
    std::chrono::milliseconds reconnect_delay{10'000};
};

// None when no compositor answers within the probe timeout or it does not offer its window list.
std::unique_ptr<Desktop> make_plasma_desktop(const PlasmaDesktopOptions& options = {});

}  // namespace platform::detail
