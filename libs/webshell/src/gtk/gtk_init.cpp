#include "gtk_init.hpp"

#include "display_loss.hpp"
#include "webshell/app.hpp"

#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace webshell::detail {

namespace {
std::atomic<bool> on_demand{false};
std::atomic<bool> started{false};
std::thread::id owner;  // written once, before `started` is set
}  // namespace

base::Status check_display() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    if (!ok) return base::Error{"cannot open the display (is DISPLAY set?)"};
    return {};
}

base::Status check_gtk_thread() {
    if (started.load() && owner != std::this_thread::get_id())
        return base::Error{"GTK applications must be built on the thread that first initialised GTK"};
    return {};
}

base::Status init_gtk() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        gdk_set_allowed_backends("x11");
        ok = gtk_init_check(nullptr, nullptr);
        if (ok) take_over_display_loss();
        owner = std::this_thread::get_id();
        started.store(true);
    });
    if (!ok) return base::Error{"cannot open the display (is DISPLAY set?)"};
    return check_gtk_thread();
}

void allow_gtk_on_demand() { on_demand.store(true); }

bool gtk_on_demand() { return on_demand.load() && init_gtk().ok(); }

}  // namespace webshell::detail

namespace webshell {

base::Status check_display() { return detail::check_display(); }

}  // namespace webshell
