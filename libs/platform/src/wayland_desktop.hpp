// The desktop of a Wayland session: the compositor's own account of the window in front and of idle time.
#pragma once

#include <memory>

#include "platform/desktop.hpp"

namespace platform::detail {

// XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set (not empty).
bool wayland_session();

// Connects to the compositor (WAYLAND_DISPLAY), chooses the foreground source from the globals it offers and
// follows it on an event thread of its own. Always gives a desktop: without a connection or a source its
// foreground_source() is `none` with the reason, and no window is ever in front.
std::unique_ptr<Desktop> make_wayland_desktop();

}  // namespace platform::detail
