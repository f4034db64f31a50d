#include "display_loss.hpp"

#include <memory>
#include <mutex>

#include "core.hpp"

// Last: Xlib defines macros (Status, None, Bool) that the layer's headers use as names.
#include <X11/Xlib.h>

namespace webshell::detail {

namespace {

// Process-wide and never destroyed: a display can be lost while the process ends.
std::mutex& watched_mutex = *new std::mutex;
std::weak_ptr<Core>& watched = *new std::weak_ptr<Core>;

// Replaces the toolkit's handler, which ends the process at once with code 1. Xlib calls it on the thread whose
// request found the connection gone; it does not return for the application's display.
int on_io_error(Display* /*display*/) {
    std::shared_ptr<Core> core;
    {
        std::lock_guard lock(watched_mutex);
        core = watched.lock();
    }
    if (!core) end_process(1);
    core->end_after_display_loss();
}

}  // namespace

void end_through_exit_on_display_loss(Core& core) {
    {
        std::lock_guard lock(watched_mutex);
        watched = core.weak_from_this();
    }
    XSetIOErrorHandler(on_io_error);
}

void forget_display_loss(const Core& core) {
    std::lock_guard lock(watched_mutex);
    if (watched.lock().get() == &core) watched.reset();
}

}  // namespace webshell::detail
