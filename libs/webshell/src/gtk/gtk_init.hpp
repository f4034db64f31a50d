// GTK's one-time start. GTK (and through GDK's choice of visuals, the GL driver) is brought up on first need,
// not when a GTK application is built: a program that lives in the tray until its window is opened never
// loads GTK or the GL driver. GTK itself is called through the GTK module (gtk_module.cpp).
#pragma once

#include "base/result.hpp"
#include "webshell/app.hpp"

#include <chrono>

namespace webshell::detail {

// Whether an X display can be reached (DISPLAY names one that answers within `limit`). Opens and closes a
// connection of its own, on a thread of its own: a display that takes the connection and never answers (a stale
// forwarded display, a stopped server) holds that thread, not the caller, which goes on after `limit` and leaves
// the thread to end with the connection or the process. GTK is not started.
DisplayCheck check_display(std::chrono::milliseconds limit);
// The same as a status, for the backend's start.
base::Status check_display();

// Fails when GTK was started on another thread than the calling one.
base::Status check_gtk_thread();

// Starts GTK once per process, on the calling thread; later calls tell whether it runs on this thread.
base::Status init_gtk();

// Marks that an application runs on the GTK backend, so parts that need GTK (the tray's menu) may start it.
void allow_gtk_on_demand();

// GTK runs on this thread, started here when allow_gtk_on_demand was called and it was not yet started.
bool gtk_on_demand();

// Whether GTK has a display open, whoever started it (loads the GTK module to ask).
bool gtk_display_open();

}  // namespace webshell::detail
