#include "display_loss.hpp"

#include <glib-unix.h>
#include <xcb/xcb.h>

#include <cstdlib>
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
    std::lock_guard lock(watched_mutex);
    watched = core.weak_from_this();
}

void take_over_display_loss() { XSetIOErrorHandler(on_io_error); }

struct DisplayWatch::State {
    Core* core = nullptr;
    xcb_connection_t* connection = nullptr;
    guint source = 0;
};

namespace {

gboolean on_display_socket(gint /*fd*/, GIOCondition condition, gpointer data) {
    auto* state = static_cast<DisplayWatch::State*>(data);
    // The server sends nothing this connection asked for; whatever arrives is drained and dropped.
    while (xcb_generic_event_t* event = xcb_poll_for_event(state->connection)) std::free(event);
    if ((condition & (G_IO_HUP | G_IO_ERR)) == 0 && xcb_connection_has_error(state->connection) == 0)
        return G_SOURCE_CONTINUE;
    state->source = 0;
    state->core->end_after_display_loss();
}

}  // namespace

std::unique_ptr<DisplayWatch> DisplayWatch::start(Core& core) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    std::unique_ptr<DisplayWatch> watch(new DisplayWatch());
    watch->state_ = std::make_unique<State>();
    watch->state_->core = &core;
    watch->state_->connection = connection;
    GSource* source = g_unix_fd_source_new(xcb_get_file_descriptor(connection),
                                           static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(source, G_SOURCE_FUNC(on_display_socket), watch->state_.get(), nullptr);
    watch->state_->source = g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return watch;
}

DisplayWatch::~DisplayWatch() {
    if (state_->source != 0) {
        if (GSource* source = g_main_context_find_source_by_id(g_main_context_default(), state_->source))
            g_source_destroy(source);
    }
    xcb_disconnect(state_->connection);
}

void forget_display_loss(const Core& core) {
    std::lock_guard lock(watched_mutex);
    if (watched.lock().get() == &core) watched.reset();
}

}  // namespace webshell::detail
