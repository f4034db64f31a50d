#include "gtk_init.hpp"

#include "display_loss.hpp"
#include "modules.hpp"
#include "webshell/app.hpp"

#include <xcb/xcb.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace webshell::detail {

namespace {
std::atomic<bool> on_demand{false};
std::atomic<bool> started{false};
std::thread::id owner;  // written once, before `started` is set

template <class Fn>
base::Result<Fn> gtk_module(const char* name) {
    auto symbol = module_symbol(WEBSHELL_GTK_MODULE_NAME, WEBSHELL_GTK_MODULE_BUILT, name);
    if (!symbol) return base::Error{symbol.error()};
    return reinterpret_cast<Fn>(*symbol);
}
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
    static std::string error;
    std::call_once(once, [] {
        const auto start = gtk_module<bool (*)()>("webshell_gtk_start");
        if (!start) {
            error = "cannot load GTK (" + start.error() + ")";
        } else if (!(*start)()) {
            error = "cannot open the display (is DISPLAY set?)";
        } else {
            take_over_display_loss();
        }
        owner = std::this_thread::get_id();
        started.store(true);
    });
    if (!error.empty()) return base::Error{error};
    return check_gtk_thread();
}

void allow_gtk_on_demand() { on_demand.store(true); }

bool gtk_on_demand() { return on_demand.load() && init_gtk().ok(); }

bool gtk_display_open() {
    const auto open = gtk_module<bool (*)()>("webshell_gtk_display_open");
    return open && (*open)();
}

}  // namespace webshell::detail

namespace webshell {

base::Status check_display() { return detail::check_display(); }

}  // namespace webshell
