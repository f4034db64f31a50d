// The window manager's frame around a window before it is shown (EWMH _NET_REQUEST_FRAME_EXTENTS): without it
// the first placement of a hidden window would leave the frame out and reach past the work area.
#pragma once

#include <gdk/gdk.h>

#include <optional>

namespace webshell::detail {

// What the frame adds on each side, in the window's logical pixels.
struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
};

// Asks the window manager to announce the frame it will give the (not yet shown) window; it answers by setting
// _NET_FRAME_EXTENTS on it. Does not wait. Nothing happens on other displays than X11.
void request_frame_extents(GdkWindow* window);

// The frame the window manager announced for the window (shown or not); none before it did.
std::optional<FrameExtents> announced_frame_extents(GdkWindow* window);

}  // namespace webshell::detail
