// The core: managed state, the event-loop queue, run events and exit, windows, and the runtime.
#include "core.hpp"

#include "termination_signals.hpp"

#include <glib.h>

#include <unistd.h>

#include <cstdio>

namespace webshell::detail {

namespace {

// Set by Core::run on the thread that runs the loop and cleared when run returns; wait_refusal
// reads it to recognise the loop thread.
thread_local const Core* tls_loop_core = nullptr;

// Destroy notify for the idle source's data: frees the heap weak_ptr that schedule_wake_locked
// allocates, once GLib drops the source.
void delete_weak(gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); }

// Completion of a job that a caller waits for: done when the job has been destroyed, ran when it has run.
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
};

// Marks the waiter done and wakes it when the job holding it is destroyed, whether the job ran or
// was dropped unrun when the loop ended. This keeps post_and_wait from blocking forever. The guard
// is move-only so that only its last holder signals.
struct WaiterGuard {
    std::shared_ptr<Waiter> waiter;
    explicit WaiterGuard(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
    WaiterGuard(WaiterGuard&& other) noexcept : waiter(std::move(other.waiter)) {}
    WaiterGuard& operator=(WaiterGuard&&) = delete;
    ~WaiterGuard() {
        // A guard whose waiter was moved out must not signal.
        if (!waiter) return;
        {
            // done is set under the mutex, so a waiter that has checked its predicate but not yet
            // slept cannot miss the notify.
            std::lock_guard lock(waiter->mutex);
            waiter->done = true;
        }
        waiter->cv.notify_all();
    }
};

}  // namespace

// Returns why a blocking wait must not happen on the calling thread, or nullopt when it may.
// tls_loop_core is non-null only on a thread that is inside Core::run.
std::optional<std::string> wait_refusal(const char* operation) {
    if (tls_loop_core)
        return std::string(operation) + " was called on the event-loop thread, where waiting stalls every window";
    if (Runtime::on_worker_thread())
        return std::string(operation) + " was called on an async runtime worker, where waiting can use up the pool";
    return std::nullopt;
}

// assets_ falls back to the empty table when the config names none. csp_ is computed from config_
// and assets_, so it depends on their being declared, and so initialised, before it.
Core::Core(AppConfig config, Backend backend)
    : config_(std::move(config)),
      assets_(config_.assets ? *config_.assets : empty_asset_table()),
      csp_(effective_csp(config_.csp, assets_.script_hashes())),
      kind_(backend),
      build_thread_(std::this_thread::get_id()),
      runtime_(Runtime::default_workers()) {}

// The runtime stops first, so no worker still uses the windows or the state while they are
// released; the state goes last.
Core::~Core() {
    runtime_.stop();
    windows_.clear();
    release_states();
}

// The headless backend cannot fail; an error from the GTK backend is passed back unchanged.
base::Status Core::open_backend() {
    if (kind_ == Backend::Headless) {
        backend_ = make_headless_backend(*this);
        return {};
    }
    auto made = make_gtk_backend(*this);
    if (!made) return base::Error{made.error()};
    backend_ = std::move(*made);
    return {};
}

void Core::set_parts(std::vector<Service> services, CommandHandler commands, SetupHook setup) {
    services_ = std::move(services);
    commands_ = std::move(commands);
    setup_ = std::move(setup);
    // The session ending (logout, shutdown) and interrupts end the application like a quit, also when the loop
    // is blocked (terminate_on_signal). They are watched from the moment the application is built, so that one
    // arriving before the event loop runs is kept and handled as soon as it runs, instead of ending the process
    // by the signal's default action.
    termination_handlers_.clear();
    for (const auto& service : services_)
        if (service.on_termination) termination_handlers_.push_back(service.on_termination);
    // Uses shared_from_this, so the Core must already be owned by a shared_ptr when set_parts is
    // called.
    attach_termination_signals(shared_from_this());
}

// Runs each service's setup in order and stops at the first failure, so the services after it are
// never set up. Services without a setup are skipped.
base::Status Core::run_service_setups() {
    AppHandle h = handle();
    for (const auto& service : services_) {
        if (!service.setup) continue;
        base::Status status = service.setup(h);
        if (!status) return base::Error{"service " + service.name + " failed to set up: " + status.error()};
    }
    return {};
}

// ---- managed state ----

bool Core::insert_state(std::type_index type, std::shared_ptr<void> value) {
    // The exclusive lock makes the duplicate check and the insert one step, so two threads
    // inserting the same type leave one value. When the type is already present, false is returned
    // and the old value is kept.
    std::unique_lock lock(state_mutex_);
    for (const auto& [t, v] : states_)
        if (t == type) return false;
    states_.emplace_back(type, std::move(value));
    return true;
}

// The pointer owns nothing; it stays valid while the value is in states_, that is, until
// release_states runs, unless someone holds a share_state copy.
void* Core::find_state(std::type_index type) const {
    std::shared_lock lock(state_mutex_);
    for (const auto& [t, v] : states_)
        if (t == type) return v.get();
    return nullptr;
}

// Unlike find_state, this gives shared ownership, so the value outlives release_states.
std::shared_ptr<void> Core::share_state(std::type_index type) const {
    std::shared_lock lock(state_mutex_);
    for (const auto& [t, v] : states_)
        if (t == type) return v;
    return nullptr;
}

// The values are destroyed outside the lock, so a state's destructor may call find_state or
// insert_state without deadlocking.
void Core::release_states() {
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    {
        std::unique_lock lock(state_mutex_);
        states.swap(states_);
    }
    while (!states.empty()) states.pop_back();  // newest first
}

// ---- event loop ----

void Core::schedule_wake_locked() {
    // At most one wake is pending at a time. Before run sets running_, jobs only queue, and run's
    // own wake picks them up.
    if (!running_ || wake_scheduled_) return;
    wake_scheduled_ = true;
    GSource* source = g_idle_source_new();
    // Raises the source from idle priority, so queued jobs run alongside other default-priority
    // events rather than only when the loop is otherwise idle.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            // The source holds only a weak reference, so a pending wake does not keep the Core
            // alive; if the Core is gone the wake does nothing. Returning REMOVE makes each wake
            // fire once.
            if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock()) core->drain();
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Core>(weak_from_this()), delete_weak);
    g_source_attach(source, backend_->context());
    g_source_unref(source);
}

void Core::drain() {
    std::deque<UniqueFunction<void()>> jobs;
    {
        std::lock_guard lock(queue_mutex_);
        // The flag is cleared before the swap, so a post made while this batch runs schedules a
        // new wake; its job runs in the next drain.
        wake_scheduled_ = false;
        // Off the loop thread, or once the loop has stopped, the jobs stay queued; run drops them
        // after the loop ends.
        if (!running_ || !on_loop_thread()) return;
        jobs.swap(queue_);
    }
    for (auto& job : jobs) {
        job();
        // Each job is destroyed right after it runs, so a post_and_wait caller is woken at once
        // rather than after the whole batch.
        job = {};
    }
}

// Fails only after run's loop has ended; jobs posted before run starts wait in queue_.
base::Status Core::post(UniqueFunction<void()> job) {
    std::lock_guard lock(queue_mutex_);
    if (ended_) return base::Error{"the event loop has ended"};
    queue_.push_back(std::move(job));
    schedule_wake_locked();
    return {};
}

// Blocks until the job has run or been dropped. Example: from a worker while the loop runs, the
// job is queued, run on the loop thread, ran is set, then the job is destroyed and done is set. If
// the loop ends first, run destroys the job unrun and the caller gets an error.
base::Status Core::post_and_wait(std::string_view operation, UniqueFunction<void()> job) {
    if (on_loop_thread())
        return base::Error{std::string(operation) +
                           " was called on the event-loop thread, where it would wait for itself; call it from "
                           "another thread"};
    // With GTK the loop runs on the building thread. Waiting there before run would never end,
    // because run cannot start while this thread waits.
    if (kind_ == Backend::Gtk && std::this_thread::get_id() == build_thread_) {
        std::lock_guard lock(queue_mutex_);
        if (!running_ && !ended_)
            return base::Error{std::string(operation) +
                               " was called before the event loop runs, on the thread that will run it"};
    }
    auto waiter = std::make_shared<Waiter>();
    base::Status posted = post([job = std::move(job), guard = WaiterGuard(waiter)]() mutable {
        job();
        std::lock_guard lock(guard.waiter->mutex);
        guard.waiter->ran = true;
    });
    if (!posted) return base::Error{std::string(operation) + " failed: " + posted.error()};
    std::unique_lock lock(waiter->mutex);
    waiter->cv.wait(lock, [&] { return waiter->done; });
    // done without ran means the job was destroyed without being run.
    if (!waiter->ran) return base::Error{std::string(operation) + " failed: the event loop has ended"};
    return {};
}

int Core::run(RunEventHandler on_event) {
    // exchange makes any second call panic, even one from another thread.
    if (run_called_.exchange(true)) panic("App::run was called twice");
    if (kind_ == Backend::Gtk && std::this_thread::get_id() != build_thread_)
        panic("App::run must be called on the thread that built the application");

    GMainContext* context = backend_->context();
    // Only the headless backend's context is pushed as this thread's default; it is popped again
    // after the loop.
    const bool push_context = kind_ == Backend::Headless;
    if (push_context) g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    on_run_event_ = std::move(on_event);
    loop_thread_ = std::this_thread::get_id();
    tls_loop_core = this;

    {
        std::lock_guard lock(queue_mutex_);
        // Put at the front, so the setup hook and Ready come before any job posted during build.
        // running_ is set under the same lock, so the wake can be scheduled.
        queue_.push_front([this] { deliver_ready(); });
        running_ = true;
        schedule_wake_locked();
    }
    // Returns once deliver_exit calls g_main_loop_quit.
    g_main_loop_run(loop_);

    std::deque<UniqueFunction<void()>> dropped;
    {
        std::lock_guard lock(queue_mutex_);
        // With ended_ set, post fails, so nothing new can enter the queue that is being dropped.
        ended_ = true;
        running_ = false;
        dropped.swap(queue_);
    }
    dropped.clear();  // callers waiting on these jobs learn that the loop has ended
    detach_termination_signals(this);
    // Windows are destroyed on the loop thread, after the queue has been emptied and the signals
    // detached.
    close_all_windows();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (push_context) g_main_context_pop_thread_default(context);
    tls_loop_core = nullptr;
    loop_thread_ = std::thread::id{};
    // The code from the first request_exit, or 0 when none was made.
    return exit_code_.load();
}

void Core::request_exit(int code) {
    // Only the first request counts; a later code is ignored. Once the loop has ended the post
    // fails and is ignored.
    if (exit_requested_.exchange(true)) return;
    exit_code_ = code;
    (void)post([self = shared_from_this()] { self->deliver_exit(); });
}

// The services hear each run event first, in order, and then the handler given to run.
void Core::deliver_run_event(const RunEvent& event) {
    AppHandle h = handle();
    for (const auto& service : services_)
        if (service.on_run_event) service.on_run_event(h, event);
    if (on_run_event_) on_run_event_(h, event);
}

void Core::deliver_ready() {
    if (setup_) {
        base::Status status = setup_(handle());
        if (!status) panic("Failed to setup app: " + status.error());
    }
    deliver_run_event(RunEvent{RunEvent::Kind::Ready, 0});
}

void Core::deliver_exit() {
    // Exit is delivered at most once, even when end_after_display_loss delivered it first; the
    // loop is told to quit on every call.
    if (!exit_delivered_.exchange(true)) {
        {
            std::lock_guard lock(exit_began_mutex_);  // a waiter between its check and its wait hears this
        }
        exit_began_.notify_all();
        deliver_run_event(RunEvent{RunEvent::Kind::Exit, exit_code_.load()});
    }
    g_main_loop_quit(loop_);
}

void Core::terminate_on_signal() {
    if (termination_seen_.exchange(true)) return;
    const auto deadline = std::chrono::steady_clock::now() + kTerminationGrace;
    AppHandle h = handle();
    // The handlers run on the signal thread, before the exit is asked for.
    for (const auto& handler : termination_handlers_) handler(h, Termination::Requested);
    request_exit(0);
    {
        std::unique_lock lock(exit_began_mutex_);
        // Returns as soon as deliver_exit has begun within the grace period, leaving the loop to
        // finish the exit. Otherwise the handlers hear Stalled and the process ends with 0.
        if (exit_began_.wait_until(lock, deadline, [this] { return exit_delivered_.load(); })) return;
    }
    for (const auto& handler : termination_handlers_) handler(h, Termination::Stalled);
    end_process(0);
}

void Core::end_after_display_loss() {
    std::fputs("webshell: the connection to the display was lost; the application ends\n", stderr);
    if (loop_thread_.load() == std::thread::id{}) end_process(1);  // not running: nothing to end in order
    if (!on_loop_thread()) {
        request_exit(0);
        // Parks this thread for good. pause returns only after a signal handler runs, and the loop
        // says nothing.
        for (;;) pause();
    }
    // On the loop thread nothing is posted: Exit is delivered here, with code 0 unless an exit was
    // already asked for, and only if it was not delivered yet.
    if (!exit_requested_.exchange(true)) exit_code_ = 0;
    if (!exit_delivered_.exchange(true)) deliver_run_event(RunEvent{RunEvent::Kind::Exit, exit_code_.load()});
    end_process(exit_code_.load());
}

// ---- windows ----

base::Result<Window> Core::create_window(WindowConfig config) {
    if (config.label.empty()) return base::Error{"create_window: a window needs a label"};
    std::optional<base::Result<Window>> out;
    // The job runs on the loop thread. Capturing by reference is sound because post_and_wait
    // returns only after the job is destroyed. out stays empty only when the job never ran, and
    // then status is an error, so *out is read only after a run.
    base::Status status = post_and_wait("create_window", [&] {
        // The duplicate check and the insert happen in one job on the loop thread, so two calls
        // with the same label cannot both succeed.
        if (find_window(config.label)) {
            out.emplace(base::Error{"create_window: a window labelled " + config.label + " already exists"});
            return;
        }
        // The label is copied because config is moved into the backend.
        std::string label = config.label;
        auto made = backend_->create_window(std::move(config));
        if (!made) {
            out.emplace(base::Error{made.error()});
            return;
        }
        {
            std::lock_guard lock(windows_mutex_);
            windows_[label] = *made;
        }
        out.emplace(Window(*made));
    });
    if (!status) return base::Error{status.error()};
    return std::move(*out);
}

std::optional<Window> Core::find_window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return Window(it->second);
}

// Erases only when the entry is this very window, so closing an older window does not remove a
// newer window with the same label.
void Core::forget_window(const WindowImpl& window) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(window.label());
    if (it != windows_.end() && it->second.get() == &window) windows_.erase(it);
}

void Core::close_all_windows() {
    // The table is swapped out under the lock and the windows are destroyed without it held;
    // windows_ is empty while they are destroyed.
    std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;
    {
        std::lock_guard lock(windows_mutex_);
        windows.swap(windows_);
    }
    for (auto& [label, window] : windows) window->destroy();
}

base::Status Core::emit(std::string_view event, const Json& payload) {
    if (event.empty()) return base::Error{"emit: an event needs a name"};
    // The payload is copied into the job and handed to the backend on the loop thread; this fails
    // once the loop has ended.
    return post([this, name = std::string(event), payload] {
        if (backend_) backend_->emit(name, payload);
    });
}

// Signals are detached before anything is released. The runtime then stops before the windows and
// the state, as in the destructor; clearing the hooks and handlers releases whatever they capture.
void Core::shutdown() {
    detach_termination_signals(this);
    runtime_.stop();
    close_all_windows();
    services_.clear();
    commands_ = {};
    setup_ = {};
    on_run_event_ = {};
    release_states();
}

}  // namespace webshell::detail
