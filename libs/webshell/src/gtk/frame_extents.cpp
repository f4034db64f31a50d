/*
 * Sends the EWMH frame-extents request for an X11 window and reads back the _NET_FRAME_EXTENTS
 * property that the window manager sets in answer. The two steps are separate calls: the request
 * does not wait, so the property can only be read once the window manager has answered. Windows
 * that are not on X11, and null windows, are ignored: the request sends nothing and the read gives
 * no extents.
 */
#include "frame_extents.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace webshell::detail {

void request_frame_extents(GdkWindow* window) {
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(window);
    event.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    event.xclient.format = 32;
    // The message goes to the root window with the substructure masks, which is where EWMH client
    // messages to the window manager are sent; XFlush pushes it out at once because nothing here
    // waits for a reply.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

std::optional<FrameExtents> announced_frame_extents(GdkWindow* window) {
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, GDK_WINDOW_XID(window),
                                          XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                                          XA_CARDINAL, &type, &format, &count, &after, &data);
    std::optional<FrameExtents> extents;
    // The property is accepted only as exactly four 32-bit cardinals; any other type, format or
    // count leaves the result empty, as does a failed read.
    if (status == Success && type == XA_CARDINAL && format == 32 && count == 4 && data != nullptr) {
        // Xlib hands back format-32 property data as an array of long, whatever the width of long
        // on the platform.
        const auto* values = reinterpret_cast<const long*>(data);
        const int scale = gdk_window_get_scale_factor(window);
        // Converts device pixels to logical ones by dividing by the scale factor. Negative values
        // become 0, and a scale that is not positive is treated as 1. Example: a left border of 4
        // at scale 2 gives 2.
        const auto logical = [scale](long v) { return static_cast<int>(v < 0 ? 0 : v / (scale > 0 ? scale : 1)); };
        extents = FrameExtents{logical(values[0]), logical(values[1]), logical(values[2]), logical(values[3])};
    }
    // Freed whether or not the data was accepted.
    if (data != nullptr) XFree(data);
    return extents;
}

}  // namespace webshell::detail
