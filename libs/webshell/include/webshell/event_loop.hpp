// Access to the event loop for the layer's own services (tray, single instance, notifications).
//
// Both backends run a GLib main loop. With the GTK backend it is the default main context on the main thread;
// the headless backend runs a context of its own, pushed as the thread-default context of the thread that
// runs App::run. Sources attached to main_context() are dispatched on the event-loop thread. GIO objects pick
// the thread-default context at the moment they are created, so services create them on the event-loop thread
// (in a Ready handler or through run_on_main_thread), or push main_context() around their creation.
#pragma once

#include "webshell/app.hpp"

typedef struct _GMainContext GMainContext;  // NOLINT(modernize-use-using): GLib's own declaration

namespace webshell {

GMainContext* main_context(const AppHandle& app);

}  // namespace webshell
