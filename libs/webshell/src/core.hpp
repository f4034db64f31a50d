// The application's shared core: configuration, managed state, services, the event-loop queue, the window
// table, IPC dispatch and the async runtime. Every AppHandle, App and Window refers to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "runtime.hpp"
#include "webshell/app.hpp"

typedef struct _GMainLoop GMainLoop;  // NOLINT(modernize-use-using)
typedef struct _GSource GSource;      // NOLINT(modernize-use-using)

namespace webshell::detail {

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(AppConfig config, Backend backend);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const AppConfig& config() const noexcept { return config_; }
    const Assets& assets() const noexcept { return assets_; }
    // The content security policy served with the assets, with the injected scripts' hashes added.
    const std::string& content_security_policy() const noexcept { return csp_; }
    Backend kind() const noexcept { return kind_; }
    BackendImpl* backend() const noexcept { return backend_.get(); }
    AppHandle handle() { return AppHandle(shared_from_this()); }

    // Build: called once by Builder::build on the building thread.
    base::Status open_backend();
    void set_parts(std::vector<Service> services, CommandHandler commands, SetupHook setup);
    base::Status run_service_setups();

    // Managed state.
    bool insert_state(std::type_index type, std::shared_ptr<void> value);
    void* find_state(std::type_index type) const;
    std::shared_ptr<void> share_state(std::type_index type) const;
    void release_states();

    // Event loop.
    base::Status post(UniqueFunction<void()> job);
    base::Status post_and_wait(std::string_view operation, UniqueFunction<void()> job);
    bool on_loop_thread() const noexcept { return loop_thread_.load() == std::this_thread::get_id(); }
    int run(RunEventHandler on_event);
    void request_exit(int code);
    // A termination signal arrived (on the layer's signal thread): the services hear of it, Exit is asked
    // for, and when the loop has not begun Exit within kTerminationGrace the services hear that too and the
    // process ends. Later signals change nothing.
    void terminate_on_signal();
    // The display is gone: on the event-loop thread the Exit run event is delivered (unless it already was)
    // and the process ends with the exit code (0 when no exit was asked for); on another thread the loop is
    // asked to exit and this thread waits for the process to end. Never returns.
    [[noreturn]] void end_after_display_loss();

    // Windows.
    base::Result<Window> create_window(WindowConfig config);
    std::optional<Window> find_window(std::string_view label) const;
    void forget_window(const WindowImpl& window);

    // IPC: a call from the page of `window` (served from `origin`). Event-loop thread. `reply` may be called
    // from any thread, once.
    void dispatch(std::string_view window, std::string_view origin, std::string command, Json args,
                  UniqueFunction<void(Reply)> reply);
    base::Status emit(std::string_view event, const Json& payload);

    base::Status spawn(UniqueFunction<void()> job) { return runtime_.spawn(std::move(job)); }
    // App destruction: stops the runtime and releases windows and state.
    void shutdown();

private:
    void schedule_wake_locked();
    void drain();
    void deliver_ready();
    void deliver_exit();
    void deliver_run_event(const RunEvent& event);
    void close_all_windows();

    AppConfig config_;
    Assets assets_;
    std::string csp_;
    Backend kind_;
    std::unique_ptr<BackendImpl> backend_;

    std::vector<Service> services_;
    CommandHandler commands_;
    SetupHook setup_;
    RunEventHandler on_run_event_;
    // The services' termination hooks, taken when the loop starts: the signal thread may still call them
    // while the application is being released.
    std::vector<TerminationHandler> termination_handlers_;

    mutable std::shared_mutex state_mutex_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;

    std::mutex queue_mutex_;
    std::deque<UniqueFunction<void()>> queue_;
    bool wake_scheduled_ = false;
    bool running_ = false;
    bool ended_ = false;
    std::atomic<bool> run_called_{false};
    std::atomic<bool> exit_requested_{false};
    std::atomic<bool> exit_delivered_{false};
    std::atomic<bool> termination_seen_{false};
    std::mutex exit_began_mutex_;
    std::condition_variable exit_began_;
    std::atomic<int> exit_code_{0};
    std::atomic<std::thread::id> loop_thread_{};
    std::thread::id build_thread_;
    GMainLoop* loop_ = nullptr;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows_;

    Runtime runtime_;
};

// The text a page's pending call is settled with: {"ok":true,"value":<the value's text>} or
// {"ok":false,"error":<text>}. The value's text is carried unchanged, so its members keep their order.
std::string reply_envelope(const Reply& reply);

std::string effective_csp(std::string_view csp, std::span<const std::string_view> script_hashes);

}  // namespace webshell::detail
