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
// through `registry` and follows its windows: the activated one, with its process id (so the application is
// found from /proc/<pid>/exe as on X11), its app_id, full-screen state and geometry. See ForegroundSource for
// the threading contract: called on the thread dispatching the display's default queue, during the desktop's
// setup; the desktop then runs two round trips, so a source that asks for the initial window list in its
// constructor has it before the first query.
// Null when the source cannot follow the windows (an unsupported version, a failed bind): the session then
// counts nothing, and the desktop logs why.
std::unique_ptr<ForegroundSource> make_plasma_source(wl_registry* registry, std::uint32_t name,
                                                     std::uint32_t version);

}  // namespace platform::detail
