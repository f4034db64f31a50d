// A window of this process on the X display (with _NET_WM_PID set), asked to the front through the window
// manager. Include after every other header: Xlib's macros (Status, None, Bool) clash with later declarations.
#pragma once

#include <unistd.h>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

namespace dayglass::testing {

class OwnWindow {
public:
    OwnWindow() : dpy_(XOpenDisplay(nullptr)) {
        if (dpy_ == nullptr) return;
        const ::Window root = DefaultRootWindow(dpy_);
        win_ = XCreateSimpleWindow(dpy_, root, 100, 100, 400, 300, 0, 0, 0xffffff);
        XClassHint hint{const_cast<char*>("probe"), const_cast<char*>("Probe")};
        XSetClassHint(dpy_, win_, &hint);
        const long pid = ::getpid();
        XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapRaised(dpy_, win_);
        activate();
    }
    ~OwnWindow() {
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

    bool open() const { return dpy_ != nullptr; }

    // Asks the window manager to put the window in front, as a pager would.
    void activate() {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = win_;
        e.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(dpy_);
    }

private:
    Display* dpy_;
    ::Window win_ = 0;
};

}  // namespace dayglass::testing
