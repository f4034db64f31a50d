// The application: builder, services, managed state, run events, windows and the async runtime.
//
//   webshell::Builder builder;
//   builder.plugin(my_service).commands(my_handler).setup(my_setup).manage<MyState>(...);
//   auto app = builder.build(config);            // Result<App>; service setup hooks run here
//   int code = app->run(on_run_event);           // the event loop, on the calling thread
//
// Threads. The thread that calls App::run() is the event-loop thread (with the GTK backend it must be the
// thread that built the application, normally the process's main thread). Run events, window events and
// command handlers are delivered there. Everything that waits for the event loop (window operations,
// create_window, call_on_main_thread) is refused on that thread with an error instead of deadlocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "webshell/assets.hpp"
#include "webshell/ipc.hpp"
#include "webshell/task.hpp"
#include "webshell/unique_function.hpp"
#include "webshell/window.hpp"

namespace webshell {

namespace detail {
class Core;
}

// The origin of the embedded assets. Pages are loaded from "<origin>/<path>"; IPC calls from any other origin
// are refused.
inline constexpr std::string_view kAssetScheme = "webshell";
inline constexpr std::string_view kAssetOrigin = "webshell://localhost";

enum class Backend {
    Gtk,       // GTK 3 main loop, WebKitGTK views (needs a display)
    Headless,  // in-memory windows driven by tests (webshell/headless.hpp)
};

// How long check_display waits for the display's answer.
inline constexpr std::chrono::seconds kDisplayAnswerLimit{5};

enum class DisplayCheck {
    Open,        // the display answered and took the connection
    CannotOpen,  // DISPLAY is not set, names no display, or the display refused the connection
    NoAnswer,    // the display took no connection or gave no answer within kDisplayAnswerLimit
};

// Whether the Gtk backend's X display can be reached: DISPLAY names a display that answers (X11, or XWayland in
// a Wayland session). Opens and closes a connection of its own, and waits for it at most kDisplayAnswerLimit;
// GTK is not started.
DisplayCheck check_display();

// Which service commands ("plugin:<service>|<command>") a window may call. The application's own commands
// (no "plugin:" prefix) need no entry.
struct Capability {
    std::string window;                 // window label
    std::vector<std::string> commands;  // full names: "plugin:kelvra|info"
};

struct AccessList {
    std::vector<Capability> capabilities;
    bool allows(std::string_view window, std::string_view command) const;
};

// The application's build-time configuration (its "context").
struct AppConfig {
    std::string identifier;    // "app.kelvra.dayglass"
    std::string product_name;  // "Dayglass"
    std::string version;       // "0.3.1"
    // Content security policy sent with every embedded asset. The hashes of the scripts the layer injects are
    // added to its script-src (or default-src when it has none).
    std::string csp;
    AccessList access;
    const AssetTable* assets = &empty_asset_table();
    std::string default_icon;  // asset path of the default window icon (PNG or SVG), empty for none
    // The table that holds default_icon when it is not one of the page's assets (an icon made for the program,
    // not served to the page); the page's table when none.
    const AssetTable* icon_assets = nullptr;
};

struct RunEvent {
    enum class Kind {
        Ready,  // the event loop has started (once per run)
        Exit,   // the application is ending with exit_code; handlers cannot cancel it
    };
    Kind kind = Kind::Ready;
    int exit_code = 0;
};

class AppHandle;

// A termination request (SIGTERM, SIGINT or SIGHUP while the event loop runs), as the layer's signal thread
// sees it: that thread is not the event loop, which may be blocked.
enum class Termination {
    Requested,  // the signal arrived; Exit has been asked for as exit(0) does
    Stalled,    // the event loop has not begun Exit within kTerminationGrace of the signal: save what must not
                // be lost; the process then ends with code 0 without Exit
};
inline constexpr std::chrono::seconds kTerminationGrace{3};

using SetupHook = std::function<base::Status(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
using TerminationHandler = std::function<void(const AppHandle&, Termination)>;

// A service ("plugin"): commands under "plugin:<name>|", a setup hook run by Builder::build (in registration
// order; an error fails the build), a run-event hook (run events reach services in registration order,
// before the application's own handler) and a termination hook (in registration order, on the layer's signal
// thread). Every member but the name may be left empty.
struct Service {
    std::string name;
    CommandHandler commands;
    SetupHook setup;
    RunEventHandler on_run_event;
    TerminationHandler on_termination;
};

// Copyable, thread-safe handle of the application. Stays valid after the application ended; operations that
// need the event loop then fail with "the event loop has ended".
class AppHandle {
public:
    Backend backend() const;
    const AppConfig& config() const;
    const Assets& assets() const;

    // Managed state: one instance per type, the first registration wins. manage constructs T from args and
    // returns whether it was taken (false when a T is already managed; the new one is then discarded). The
    // state is reachable from any thread (T guards itself) until the App is destroyed, which releases it,
    // newest first.
    template <class T, class... Args>
    bool manage(Args&&... args) const {
        auto value = std::make_shared<T>(std::forward<Args>(args)...);
        return insert_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    T* try_state() const {
        return static_cast<T*>(find_state(std::type_index(typeid(T))));
    }
    // The managed T kept alive by the caller, for work that may outlast the application (a worker thread's job
    // still running while the application is released); none when no T is managed.
    template <class T>
    std::shared_ptr<T> share_state() const {
        return std::static_pointer_cast<T>(share_state_erased(std::type_index(typeid(T))));
    }
    // The managed T; a T that was never managed is a programming error that ends the process.
    template <class T>
    T& state() const {
        return *static_cast<T*>(require_state(std::type_index(typeid(T)), typeid(T).name()));
    }

    // Emits an event to every page of the application: listeners registered with event.listen(name, ...)
    // receive {event: name, payload}. Any thread; does not wait.
    base::Status emit(std::string_view event, const Json& payload) const;

    // Asks the application to end with `code`: the Exit run event is delivered, then App::run returns.
    // Any thread; later requests are ignored.
    void exit(int code) const;

    // Queues fn on the event loop; never waits. Fails when the loop has ended.
    base::Status run_on_main_thread(UniqueFunction<void()> fn) const;
    // Runs fn on the event loop and waits for its result; refused on the event-loop thread.
    template <class T>
    base::Result<T> call_on_main_thread(std::string_view operation, UniqueFunction<base::Result<T>()> fn) const {
        std::optional<base::Result<T>> out;
        base::Status status = post_and_wait(operation, [&out, &fn] { out.emplace(fn()); });
        if (!status) return base::Error{status.error()};
        return std::move(*out);
    }
    bool is_main_thread() const;

    // The window with this label, without waiting; any thread.
    std::optional<Window> window(std::string_view label) const;
    // Builds a window and waits until the event loop has made it; refused on the event-loop thread.
    base::Result<Window> create_window(WindowConfig config) const;

    // Runs fn on the async runtime (a fixed pool of worker threads started on first use).
    template <class F>
    auto spawn(F&& fn) const -> Task<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto state = std::make_shared<detail::TaskState<R>>();
        spawn_job(Job<std::decay_t<F>, R>{std::forward<F>(fn), state});
        return Task<R>(std::move(state));
    }

    explicit AppHandle(std::shared_ptr<detail::Core> core);
    const std::shared_ptr<detail::Core>& core() const noexcept { return core_; }

private:
    template <class F, class R>
    struct Job {
        F fn;
        std::shared_ptr<detail::TaskState<R>> state;
        Job(F f, std::shared_ptr<detail::TaskState<R>> s) : fn(std::move(f)), state(std::move(s)) {}
        Job(Job&&) noexcept = default;
        Job& operator=(Job&&) noexcept = default;
        ~Job() {
            if (state) state->finish(base::Error{"the async runtime has stopped"});
        }
        void operator()() {
            auto s = std::move(state);
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    s->finish(base::Result<void>{});
                } else {
                    s->finish(base::Result<R>(fn()));
                }
            } catch (const std::exception& e) {
                s->finish(base::Error{std::string("task failed: ") + e.what()});
            } catch (...) {
                s->finish(base::Error{"task failed"});
            }
        }
    };

    bool insert_state(std::type_index type, std::shared_ptr<void> value) const;
    void* find_state(std::type_index type) const;
    std::shared_ptr<void> share_state_erased(std::type_index type) const;
    void* require_state(std::type_index type, const char* type_name) const;
    base::Status post_and_wait(std::string_view operation, UniqueFunction<void()> fn) const;
    void spawn_job(UniqueFunction<void()> job) const;

    std::shared_ptr<detail::Core> core_;
};

class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    // Stops the async runtime (waits for running jobs, drops queued ones) and releases windows, services and
    // managed state. Threads that still use the state must have stopped; a program that leaves threads running
    // ends the process with end_process(run()) instead of destroying the App.
    ~App();

    AppHandle handle() const;
    // Runs the event loop on the calling thread until exit(code); returns the code. Delivers Ready first:
    // the setup hook given to Builder::setup (an error there is fatal), then the services' run-event hooks,
    // then `on_event`. Exit goes the same way: services first, then `on_event`. SIGTERM, SIGINT and SIGHUP
    // end the loop as exit(0) does; when the loop has not begun Exit within kTerminationGrace of the signal
    // (it is blocked), the services' termination hooks run with Stalled and the process ends with code 0
    // (end_process). Call once.
    int run(RunEventHandler on_event = {});

    explicit App(std::shared_ptr<detail::Core> core);

private:
    std::shared_ptr<detail::Core> core_;
};

class Builder {
public:
    Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;
    ~Builder();

    Builder& backend(Backend backend);
    // Adds a service; names are unique, non-empty and without "|".
    Builder& plugin(Service service);
    // The application's own command handler; replaces the one set before.
    Builder& commands(CommandHandler handler);
    // The application's setup hook, run on the event-loop thread when Ready arrives, before the services see
    // Ready. An error ends the process with "Failed to setup app: <error>".
    Builder& setup(SetupHook hook);
    template <class T, class... Args>
    Builder& manage(Args&&... args) {
        add_state(std::type_index(typeid(T)), std::make_shared<T>(std::forward<Args>(args)...));
        return *this;
    }

    // Makes the application: opens the backend (GTK: the display), registers the managed state and runs the
    // services' setup hooks in order. Consumes the builder's contents.
    base::Result<App> build(AppConfig config);

private:
    void add_state(std::type_index type, std::shared_ptr<void> value);
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// What the layer does on a fatal error (a failed app setup, state<T>() of a type never managed): the handler
// receives the message and should not return; when it returns, or none is set, the message goes to standard
// error and the process aborts.
using PanicHandler = void (*)(const std::string& message);
void set_panic_handler(PanicHandler handler);
[[noreturn]] void panic(const std::string& message);

// Ends the process with `code` after the application's Exit has run: standard output and error are flushed,
// and neither static destructors nor atexit handlers run, so threads that are still at work (a tracker, a
// worker) never meet a destroyed object and nothing is torn down under them. Any thread.
[[noreturn]] void end_process(int code);

}  // namespace webshell
