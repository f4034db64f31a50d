/*
 * Starts GTK through the separately loaded GTK module once per process and records the thread that
 * did it, so that later callers on any other thread get an error instead of touching GTK. Whether
 * an X display answers is probed apart from GTK, with raw XCB on a helper thread under a time
 * limit, so a display that takes the connection and never replies cannot hang the caller. The
 * on-demand flag lets code such as the tray start GTK only when an application has declared that
 * it runs on the GTK backend.
 */
#include "gtk_init.hpp"

#include "base/thread_name.hpp"
#include "display_loss.hpp"
#include "modules.hpp"
#include "webshell/app.hpp"

#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace webshell::detail {

namespace {
std::atomic<bool> on_demand{false};
std::atomic<bool> started{false};
// Read only after `started` is seen true, which orders it after the write.
std::thread::id owner;  // written once, before `started` is set

bool display_opens() {
    // The result of xcb_connect is always checked through xcb_connection_has_error and always
    // disconnected, whether the connection failed or succeeded.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

template <class Fn>
base::Result<Fn> gtk_module(const char* name) {
    auto symbol = module_symbol(WEBSHELL_GTK_MODULE_NAME, WEBSHELL_GTK_MODULE_BUILT, name);
    if (!symbol) return base::Error{symbol.error()};
    return reinterpret_cast<Fn>(*symbol);
}
}  // namespace

DisplayCheck check_display(std::chrono::milliseconds limit) {
    struct Attempt {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> opened;
    };
    // Shared so that a detached thread still has the attempt alive after this function has
    // returned.
    const auto attempt = std::make_shared<Attempt>();
    std::thread connecting;
    try {
        connecting = std::thread([attempt] {
            base::set_thread_name("webshell-display");
            const bool opened = display_opens();
            {
                std::lock_guard lock(attempt->mutex);
                attempt->opened = opened;
            }
            attempt->done.notify_one();
        });
    } catch (const std::system_error&) {
        // When no thread can be made, the probe runs on the caller's thread, without the time
        // limit.
        return display_opens() ? DisplayCheck::Open : DisplayCheck::CannotOpen;  // no thread to be had
    }
    std::unique_lock lock(attempt->mutex);
    // The predicate also covers an answer stored before the wait began.
    if (!attempt->done.wait_for(lock, limit, [&] { return attempt->opened.has_value(); })) {
        // Joining would block on a display that never answers, so the thread is left to end with
        // its connection or the process.
        connecting.detach();
        return DisplayCheck::NoAnswer;
    }
    const bool opened = *attempt->opened;
    lock.unlock();
    connecting.join();
    return opened ? DisplayCheck::Open : DisplayCheck::CannotOpen;
}

base::Status check_display() {
    switch (check_display(kDisplayAnswerLimit)) {
        case DisplayCheck::Open: return {};
        case DisplayCheck::NoAnswer: return base::Error{"the display does not answer"};
        case DisplayCheck::CannotOpen: break;
    }
    return base::Error{"cannot open the display (is DISPLAY set?)"};
}

base::Status check_gtk_thread() {
    if (started.load() && owner != std::this_thread::get_id())
        return base::Error{"GTK applications must be built on the thread that first initialised GTK"};
    return {};
}

// The first call on any thread decides the outcome. Its error is kept, so every later call fails
// in the same way. On success, later calls only check the calling thread.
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
        // The owner is recorded even when the start failed.
        owner = std::this_thread::get_id();
        started.store(true);
    });
    if (!error.empty()) return base::Error{error};
    return check_gtk_thread();
}

void allow_gtk_on_demand() { on_demand.store(true); }

// False unless allow_gtk_on_demand was called first; otherwise GTK must start, or already run, on
// this thread.
bool gtk_on_demand() { return on_demand.load() && init_gtk().ok(); }

bool gtk_display_open() {
    const auto open = gtk_module<bool (*)()>("webshell_gtk_display_open");
    return open && (*open)();
}

}  // namespace webshell::detail

namespace webshell {

DisplayCheck check_display() { return detail::check_display(kDisplayAnswerLimit); }

}  // namespace webshell
