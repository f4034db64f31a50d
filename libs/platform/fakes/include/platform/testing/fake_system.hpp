// Scriptable stand-ins for every platform facility, for tests. Every fake is safe to script from the test's
// thread while code under test calls it from its own threads.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace platform::testing {

// Each folder answers what its field holds.
class FakeFolders final : public Folders {
public:
    struct Values {
        std::optional<std::filesystem::path> roaming_app_data;
        std::optional<std::filesystem::path> local_app_data;
        std::filesystem::path temp = "/tmp";
        std::optional<std::filesystem::path> local_app_data_env;
        std::filesystem::path runtime = "/tmp";
        std::optional<std::filesystem::path> user_autostart;
        std::filesystem::path machine_autostart = "/etc/xdg/autostart";
    };

    // Every folder under `root` (root/config, root/data, root/tmp, root/runtime, root/config/autostart,
    // root/etc/autostart); nothing is created.
    static Values under(const std::filesystem::path& root);

    void set(Values values);
    Values values() const;

    std::optional<std::filesystem::path> roaming_app_data() const override;
    std::optional<std::filesystem::path> local_app_data() const override;
    std::filesystem::path temp() const override;
    std::optional<std::filesystem::path> local_app_data_env() const override;
    std::filesystem::path runtime() const override;
    std::optional<std::filesystem::path> user_autostart() const override;
    std::filesystem::path machine_autostart() const override;

private:
    mutable std::mutex mutex_;
    Values values_;
};

// An in-memory store with the same reading rules as the real one.
class FakeUserStore final : public UserStore {
public:
    // When set, every change fails with this text and leaves the values alone.
    void fail_writes(std::optional<std::string> error);
    // Holds a value that is not text (reads give none), like a number stored by another program.
    void put_non_text(std::string_view subkey, std::string_view value_name);

    std::optional<std::string> read_string(std::string_view subkey, std::string_view value_name) const override;
    base::Status write_string(std::string_view subkey, std::string_view value_name, std::string_view text) override;
    base::Status remove_value(std::string_view subkey, std::string_view value_name) override;
    base::Status remove_key(std::string_view subkey) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, std::optional<std::string>>, std::less<>> keys_;  // none = not text
    std::optional<std::string> write_error_;
};

class FakeDesktop final : public Desktop {
public:
    struct Window {
        WindowId id = 0;
        std::uint32_t pid = 0;
        std::optional<std::string> class_name{};  // none: the class query fails
        std::optional<Rect> rect{};               // none: the rectangle query fails
        std::optional<MonitorInfo> monitor{};     // none: the monitor query fails
        std::vector<WindowId> children{};
        std::string app_id{};  // what a Wayland compositor names the application by, when pid is 0
    };

    // Adds or replaces a window.
    void put_window(Window window);
    void remove_window(WindowId id);
    // The window in front; none = no window. A foreground window that is not put answers pid 0.
    void set_foreground(std::optional<WindowId> id);
    // Answers for the next foreground queries, one each, before the steady answer applies again.
    void queue_foreground(std::optional<WindowId> id);
    void set_notification_busy(bool busy);
    void set_idle_seconds(std::uint64_t secs);
    void set_session_locked(bool locked);
    void set_foreground_source(ForegroundSourceInfo info);

    std::optional<ForegroundWindow> foreground_window() override;
    std::uint32_t window_process_id(WindowId window) override;
    std::optional<std::string> window_class(WindowId window) override;
    std::optional<Rect> window_rect(WindowId window) override;
    std::optional<MonitorInfo> nearest_monitor(WindowId window) override;
    void for_each_child_window(WindowId window, const std::function<bool(WindowId child)>& visit) override;
    bool notification_busy() override;
    std::uint64_t idle_seconds() override;
    bool session_locked() override;
    ForegroundSourceInfo foreground_source() override;
    void rest() override;
    // Calls of rest() so far.
    int rests() const;

private:
    std::optional<Window> find(WindowId id) const;

    mutable std::mutex mutex_;
    std::map<WindowId, Window> windows_;
    std::optional<WindowId> foreground_;
    std::deque<std::optional<WindowId>> queued_foreground_;
    bool busy_ = false;
    std::uint64_t idle_secs_ = 0;
    bool locked_ = false;
    ForegroundSourceInfo source_{};
    int rests_ = 0;
};

class FakeProcesses final : public Processes {
public:
    // A process that is running with this executable (an empty path: running but not readable).
    void put_process(std::uint32_t pid, std::filesystem::path image);
    // The process ends: is_running gives false, image_path none and waits give exited.
    void end_process(std::uint32_t pid);
    void set_self(std::uint32_t pid, std::filesystem::path exe);
    // When set, self_exe fails with this text.
    void fail_self_exe(std::optional<std::string> error);
    // What wait_for_exit answers for a running process (timed_out unless set; without waiting).
    void set_wait_outcome(WaitOutcome outcome);
    // When set, spawn_detached fails with this text; otherwise it gives increasing pids from 40000 on.
    void fail_spawn(std::optional<std::string> error);

    std::vector<std::vector<std::string>> spawned() const;
    std::vector<std::uint32_t> terminated() const;
    std::vector<std::uint32_t> killed() const;
    std::vector<std::uint32_t> waited_for() const;

    std::optional<std::filesystem::path> image_path(std::uint32_t pid) override;
    base::Result<std::filesystem::path> self_exe() override;
    std::uint32_t self_pid() override;
    bool is_running(std::uint32_t pid) override;
    WaitOutcome wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout) override;
    base::Result<std::uint32_t> spawn_detached(const std::vector<std::string>& argv) override;
    base::Status terminate(std::uint32_t pid) override;
    // A killed process ends at once; a later wait_for_exit finds it gone.
    base::Status force_kill(std::uint32_t pid) override;

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::filesystem::path> running_;
    std::uint32_t self_pid_ = 4242;
    std::filesystem::path self_exe_ = "/opt/dayglass/dayglass";
    std::optional<std::string> self_exe_error_;
    WaitOutcome wait_outcome_ = WaitOutcome::timed_out;
    std::optional<std::string> spawn_error_;
    std::uint32_t next_pid_ = 40000;
    std::vector<std::vector<std::string>> spawned_;
    std::vector<std::uint32_t> terminated_;
    std::vector<std::uint32_t> killed_;
    std::vector<std::uint32_t> waited_for_;
};

// A clock that stands still until told; local dates follow the real time-zone rules (set TZ in the test).
// Its sleeps return at once, having moved both the wall clock and the steady clock on to their end (and by
// the wake delay beyond it, as a busy machine wakes a sleeper late).
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t unix_secs = 1'700'000'000) : wall_(std::chrono::seconds(unix_secs)) {}
    // Sets the wall clock; the steady clock stays.
    void set(std::uint64_t unix_secs);
    // Moves both clocks on (the wall clock also back, for negative `secs`; the steady clock only on).
    void advance(std::int64_t secs);
    void advance_by(std::chrono::nanoseconds elapsed);
    void set_wake_delay(std::chrono::nanoseconds delay);
    // Calls of sleep_until so far.
    std::uint64_t sleeps() const;

    std::uint64_t unix_now_secs() override;
    std::chrono::nanoseconds steady_now() override;
    void sleep_until(std::chrono::nanoseconds deadline) override;

private:
    void advance_locked(std::chrono::nanoseconds elapsed);

    mutable std::mutex mutex_;
    std::chrono::nanoseconds wall_;
    std::chrono::nanoseconds steady_{std::chrono::hours(1)};
    std::chrono::nanoseconds wake_delay_{0};
    std::uint64_t sleeps_ = 0;
};

// Records what is registered for a restart after a crash.
class FakeRestartRegistration final : public RestartRegistration {
public:
    // When set, register_command fails with this text.
    void fail_register(std::optional<std::string> error);
    // The registered command line; none when nothing is registered.
    std::optional<std::vector<std::string>> registered() const;
    int unregister_calls() const;

    base::Status register_command(std::vector<std::string> argv) override;
    void unregister() override;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    std::optional<std::vector<std::string>> registered_;
    int unregister_calls_ = 0;
};

// A System made of fakes, with typed access to each for scripting.
class FakeSystem final : public System {
public:
    FakeSystem();

    FakeFolders& fake_folders() { return *folders_; }
    FakeUserStore& fake_user_store() { return *user_store_; }
    FakeDesktop& fake_desktop() { return *desktop_; }
    FakeProcesses& fake_processes() { return *processes_; }
    FakeClock& fake_clock() { return *clock_; }
    FakeRestartRegistration& fake_restart() { return *restart_; }

private:
    FakeFolders* folders_;
    FakeUserStore* user_store_;
    FakeDesktop* desktop_;
    FakeProcesses* processes_;
    FakeClock* clock_;
    FakeRestartRegistration* restart_;
};

}  // namespace platform::testing
