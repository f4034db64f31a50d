// GTK's one-time start. GTK (and through GDK's choice of visuals, the GL driver) is brought up on first need,
// not when a GTK application is built: a program that lives in the tray until its window is opened never
// loads GTK or the GL driver. GTK itself is called through the GTK module (gtk_module.cpp).
#pragma once

#include "base/result.hpp"

namespace webshell::detail {

// Whether an X display can be reached (DISPLAY names one that answers). Opens and closes a connection of its
// own; GTK is not started.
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
