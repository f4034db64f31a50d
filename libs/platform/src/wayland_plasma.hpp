// The Wayland foreground source of KDE Plasma: org_kde_plasma_window_management.
#pragma once

#include <cstdint>
#include <memory>

#include "foreground_source.hpp"

struct wl_registry;

namespace platform::detail {

// The global's interface name, as the compositor announces it.
inline constexpr const char* kPlasmaWindowManagement = "org_kde_plasma_window_management";

// Binds the compositor's org_kde_plasma_window_management global (registry `name`, announced with `version`)
// through `registry` and follows its windows. activated() answers the window Plasma marks active, with:
// - `pid`: its process id (so the application's key comes from /proc/<pid>/exe, as on X11), 0 when not told;
// - `app_id`: its application id (the tracker maps it through the desktop entries when the pid is 0);
// - `fullscreen`, and `rect` (its geometry) and `output` (its output's rectangle) when known: a full-screen window
//   counts while the user is idle;
// - `id`: any non-zero value that stays the same for the window's life.
// Threading (see ForegroundSource): called on the thread that dispatches the display's default queue, during
// the desktop's setup; it must not dispatch or run round trips itself. The desktop runs two round trips after
// it returns, so the window list the global sends at bind time is known before the first query. Idle time,
// outputs and the event thread belong to the desktop.
// Null when the source cannot follow the windows (an unsupported version, a failed bind): the session then
// counts nothing, and the desktop logs why.
std::unique_ptr<ForegroundSource> make_plasma_source(wl_registry* registry, std::uint32_t name,
                                                     std::uint32_t version);

}  // namespace platform::detail
