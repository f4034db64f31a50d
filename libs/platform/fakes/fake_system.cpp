/*
 * Provides in-memory fakes of the platform services: folders, a per-user string store, desktop
 * windows, processes, a clock and restart registration. FakeSystem hands them to System and keeps
 * typed pointers to them, so tests can configure and inspect them. Each fake keeps its state
 * behind its own mutex, so a test thread can change state while the code under test reads it.
 * Setters and fail_* methods shape what the service calls return, and recorders such as spawned,
 * terminated, sleeps and rests show what the code did.
 */
#include "platform/testing/fake_system.hpp"

#include <algorithm>
#include <utility>

namespace platform::testing {

namespace fs = std::filesystem;
using Lock = std::lock_guard<std::mutex>;

// --- FakeFolders ---

FakeFolders::Values FakeFolders::under(const fs::path& root) {
    // Builds every folder under one root; for example, under("/t") gives temp "/t/tmp".
    // local_app_data and local_app_data_env both map to root/data.
    Values v;
    v.roaming_app_data = root / "config";
    v.local_app_data = root / "data";
    v.temp = root / "tmp";
    v.local_app_data_env = root / "data";
    v.runtime = root / "runtime";
    v.user_autostart = root / "config" / "autostart";
    v.machine_autostart = root / "etc" / "autostart";
    return v;
}

void FakeFolders::set(Values values) {
    Lock lock(mutex_);
    values_ = std::move(values);
}

// Returns a copy taken under the lock. Each getter below works from its own snapshot, so a
// concurrent set never leaves a getter reading a partly updated struct.
FakeFolders::Values FakeFolders::values() const {
    Lock lock(mutex_);
    return values_;
}

std::optional<fs::path> FakeFolders::roaming_app_data() const { return values().roaming_app_data; }
std::optional<fs::path> FakeFolders::local_app_data() const { return values().local_app_data; }
fs::path FakeFolders::temp() const { return values().temp; }
std::optional<fs::path> FakeFolders::local_app_data_env() const { return values().local_app_data_env; }
fs::path FakeFolders::runtime() const { return values().runtime; }
std::optional<fs::path> FakeFolders::user_autostart() const { return values().user_autostart; }
fs::path FakeFolders::machine_autostart() const { return values().machine_autostart; }

// --- FakeUserStore ---

void FakeUserStore::fail_writes(std::optional<std::string> error) {
    Lock lock(mutex_);
    write_error_ = std::move(error);
}

void FakeUserStore::put_non_text(std::string_view subkey, std::string_view value_name) {
    Lock lock(mutex_);
    // A nullopt value marks a value that is not text; read_string reports it as absent.
    keys_[std::string(subkey)][std::string(value_name)] = std::nullopt;
}

std::optional<std::string> FakeUserStore::read_string(std::string_view subkey, std::string_view value_name) const {
    Lock lock(mutex_);
    const auto key = keys_.find(subkey);
    if (key == keys_.end()) return std::nullopt;
    const auto value = key->second.find(std::string(value_name));
    if (value == key->second.end() || !value->second) return std::nullopt;
    // A value counts as absent when it is missing, is not text, or is longer than
    // kUserStoreMaxUnits UTF-16 units.
    if (utf16_units(*value->second) > kUserStoreMaxUnits) return std::nullopt;
    return value->second;
}

base::Status FakeUserStore::write_string(std::string_view subkey, std::string_view value_name, std::string_view text) {
    Lock lock(mutex_);
    // While an error is set, writes and removals fail with that error and leave the store
    // unchanged; passing nullopt to fail_writes clears it.
    if (write_error_) return base::Error{*write_error_};
    keys_[std::string(subkey)][std::string(value_name)] = std::string(text);
    return {};
}

base::Status FakeUserStore::remove_value(std::string_view subkey, std::string_view value_name) {
    Lock lock(mutex_);
    if (write_error_) return base::Error{*write_error_};
    const auto key = keys_.find(subkey);
    // Removing a missing value or key still succeeds.
    if (key != keys_.end()) key->second.erase(std::string(value_name));
    return {};
}

base::Status FakeUserStore::remove_key(std::string_view subkey) {
    Lock lock(mutex_);
    if (write_error_) return base::Error{*write_error_};
    const auto key = keys_.find(subkey);
    if (key != keys_.end()) keys_.erase(key);
    return {};
}

// --- FakeDesktop ---

void FakeDesktop::put_window(Window window) {
    Lock lock(mutex_);
    // A window with the same id replaces the earlier entry.
    windows_[window.id] = std::move(window);
}

void FakeDesktop::remove_window(WindowId id) {
    Lock lock(mutex_);
    windows_.erase(id);
}

void FakeDesktop::set_foreground(std::optional<WindowId> id) {
    Lock lock(mutex_);
    foreground_ = id;
}

void FakeDesktop::queue_foreground(std::optional<WindowId> id) {
    Lock lock(mutex_);
    // Queued ids are consumed one per foreground_window call, before the set foreground applies.
    queued_foreground_.push_back(id);
}

void FakeDesktop::set_notification_busy(bool busy) {
    Lock lock(mutex_);
    busy_ = busy;
}

void FakeDesktop::set_idle_seconds(std::uint64_t secs) {
    Lock lock(mutex_);
    idle_secs_ = secs;
}

void FakeDesktop::set_session_locked(bool locked) {
    Lock lock(mutex_);
    locked_ = locked;
}

std::optional<FakeDesktop::Window> FakeDesktop::find(WindowId id) const {
    const auto it = windows_.find(id);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<ForegroundWindow> FakeDesktop::foreground_window() {
    Lock lock(mutex_);
    std::optional<WindowId> id = foreground_;
    // Example: with foreground 5 and queue [7, none], successive calls return 7, then no window,
    // then 5 on every later call.
    if (!queued_foreground_.empty()) {
        id = queued_foreground_.front();
        queued_foreground_.pop_front();
    }
    if (!id) return std::nullopt;
    const auto it = windows_.find(*id);
    // An id with no stored window is still reported, with pid 0.
    if (it == windows_.end()) return ForegroundWindow{*id, 0};
    // The app id is passed on only when the pid is 0.
    return ForegroundWindow{*id, it->second.pid, it->second.pid == 0 ? it->second.app_id : std::string()};
}

std::uint32_t FakeDesktop::window_process_id(WindowId window) {
    Lock lock(mutex_);
    const auto it = windows_.find(window);
    // Returns 0 for an unknown window.
    return it == windows_.end() ? 0 : it->second.pid;
}

std::optional<std::string> FakeDesktop::window_class(WindowId window) {
    Lock lock(mutex_);
    const auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.class_name;
}

std::optional<Rect> FakeDesktop::window_rect(WindowId window) {
    Lock lock(mutex_);
    const auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.rect;
}

std::optional<MonitorInfo> FakeDesktop::nearest_monitor(WindowId window) {
    Lock lock(mutex_);
    const auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.monitor;
}

void FakeDesktop::for_each_child_window(WindowId window, const std::function<bool(WindowId child)>& visit) {
    std::vector<WindowId> children;
    {
        Lock lock(mutex_);
        const auto it = windows_.find(window);
        if (it == windows_.end()) return;
        // The children are copied under the lock, so the loop below iterates over a snapshot.
        children = it->second.children;
    }
    // Called without the lock, so the visitor may query this desktop.
    for (const WindowId child : children)
        if (!visit(child)) return;
}

bool FakeDesktop::notification_busy() {
    Lock lock(mutex_);
    return busy_;
}

std::uint64_t FakeDesktop::idle_seconds() {
    Lock lock(mutex_);
    return idle_secs_;
}

bool FakeDesktop::session_locked() {
    Lock lock(mutex_);
    return locked_;
}

void FakeDesktop::set_foreground_source(ForegroundSourceInfo info) {
    Lock lock(mutex_);
    source_ = std::move(info);
}

ForegroundSourceInfo FakeDesktop::foreground_source() {
    Lock lock(mutex_);
    return source_;
}

void FakeDesktop::rest() {
    Lock lock(mutex_);
    // Counts rest calls; tests read the count through rests.
    ++rests_;
}

int FakeDesktop::rests() const {
    Lock lock(mutex_);
    return rests_;
}

// --- FakeProcesses ---

void FakeProcesses::put_process(std::uint32_t pid, fs::path image) {
    Lock lock(mutex_);
    // Replaces the image for a pid that already exists. An empty image makes image_path return
    // nullopt.
    running_[pid] = std::move(image);
}

void FakeProcesses::end_process(std::uint32_t pid) {
    Lock lock(mutex_);
    running_.erase(pid);
}

void FakeProcesses::set_self(std::uint32_t pid, fs::path exe) {
    Lock lock(mutex_);
    self_pid_ = pid;
    self_exe_ = std::move(exe);
}

void FakeProcesses::fail_self_exe(std::optional<std::string> error) {
    Lock lock(mutex_);
    self_exe_error_ = std::move(error);
}

void FakeProcesses::set_wait_outcome(WaitOutcome outcome) {
    Lock lock(mutex_);
    wait_outcome_ = outcome;
}

void FakeProcesses::fail_spawn(std::optional<std::string> error) {
    Lock lock(mutex_);
    spawn_error_ = std::move(error);
}

std::vector<std::vector<std::string>> FakeProcesses::spawned() const {
    Lock lock(mutex_);
    return spawned_;
}

std::vector<std::uint32_t> FakeProcesses::terminated() const {
    Lock lock(mutex_);
    return terminated_;
}

std::vector<std::uint32_t> FakeProcesses::killed() const {
    Lock lock(mutex_);
    return killed_;
}

std::vector<std::uint32_t> FakeProcesses::waited_for() const {
    Lock lock(mutex_);
    return waited_for_;
}

std::optional<fs::path> FakeProcesses::image_path(std::uint32_t pid) {
    Lock lock(mutex_);
    const auto it = running_.find(pid);
    if (it == running_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

base::Result<fs::path> FakeProcesses::self_exe() {
    Lock lock(mutex_);
    if (self_exe_error_) return base::Error{*self_exe_error_};
    return self_exe_;
}

std::uint32_t FakeProcesses::self_pid() {
    Lock lock(mutex_);
    return self_pid_;
}

bool FakeProcesses::is_running(std::uint32_t pid) {
    Lock lock(mutex_);
    return running_.count(pid) > 0;
}

WaitOutcome FakeProcesses::wait_for_exit(std::uint32_t pid, std::chrono::milliseconds /*timeout*/) {
    Lock lock(mutex_);
    // The pid is recorded even when unknown. The timeout is ignored and the call returns at once,
    // and the process stays in running_ whatever the outcome.
    waited_for_.push_back(pid);
    if (running_.count(pid) == 0) return WaitOutcome::could_not_open;
    return wait_outcome_;
}

base::Result<std::uint32_t> FakeProcesses::spawn_detached(const std::vector<std::string>& argv) {
    Lock lock(mutex_);
    // The empty-argv check comes before the configured error, and neither failure is recorded in
    // spawned_.
    if (argv.empty() || argv[0].empty()) return base::Error{"spawn: no program given"};
    if (spawn_error_) return base::Error{*spawn_error_};
    spawned_.push_back(argv);
    // Pids are handed out in sequence from next_pid_. The new process counts as running with
    // argv[0] as its image, so is_running and image_path see it.
    const std::uint32_t pid = next_pid_++;
    running_[pid] = argv[0];
    return pid;
}

base::Status FakeProcesses::terminate(std::uint32_t pid) {
    Lock lock(mutex_);
    // The call is recorded before it can fail, so tests see attempts on pids that are not running
    // too.
    terminated_.push_back(pid);
    if (running_.erase(pid) == 0) return base::Error{"terminate " + std::to_string(pid) + ": No such process"};
    return {};
}

base::Status FakeProcesses::force_kill(std::uint32_t pid) {
    Lock lock(mutex_);
    killed_.push_back(pid);
    if (running_.erase(pid) == 0) return base::Error{"kill " + std::to_string(pid) + ": No such process"};
    return {};
}

// --- FakeClock ---

void FakeClock::set(std::uint64_t unix_secs) {
    Lock lock(mutex_);
    wall_ = std::chrono::seconds(unix_secs);
}

void FakeClock::advance(std::int64_t secs) {
    Lock lock(mutex_);
    // A forward step moves both clocks. A backward step moves only the wall clock, clamped at
    // zero, so steady time never decreases.
    if (secs >= 0) {
        advance_locked(std::chrono::seconds(secs));
    } else {
        wall_ = std::max(wall_ + std::chrono::seconds(secs), std::chrono::nanoseconds(0));
    }
}

void FakeClock::advance_by(std::chrono::nanoseconds elapsed) {
    Lock lock(mutex_);
    // A negative duration is clamped to zero, so advance_by never moves either clock back.
    advance_locked(std::max(elapsed, std::chrono::nanoseconds(0)));
}

void FakeClock::set_wake_delay(std::chrono::nanoseconds delay) {
    Lock lock(mutex_);
    wake_delay_ = delay;
}

std::uint64_t FakeClock::sleeps() const {
    Lock lock(mutex_);
    return sleeps_;
}

std::uint64_t FakeClock::unix_now_secs() {
    Lock lock(mutex_);
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall_).count());
}

std::chrono::nanoseconds FakeClock::steady_now() {
    Lock lock(mutex_);
    return steady_;
}

void FakeClock::sleep_until(std::chrono::nanoseconds deadline) {
    Lock lock(mutex_);
    ++sleeps_;
    // Example: with steady time at 5 s, a deadline of 8 s and a wake delay of 10 ms, both clocks
    // move forward 3.01 s. A deadline already past moves them by the wake delay alone.
    advance_locked(std::max(deadline - steady_, std::chrono::nanoseconds(0)) + wake_delay_);
}

// Expects the caller to hold mutex_.
void FakeClock::advance_locked(std::chrono::nanoseconds elapsed) {
    wall_ += elapsed;
    steady_ += elapsed;
}

// --- FakeSystem ---

void FakeRestartRegistration::fail_register(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::optional<std::vector<std::string>> FakeRestartRegistration::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

int FakeRestartRegistration::unregister_calls() const {
    std::lock_guard lock(mutex_);
    return unregister_calls_;
}

base::Status FakeRestartRegistration::register_command(std::vector<std::string> argv) {
    std::lock_guard lock(mutex_);
    // A failed registration leaves the earlier registration in place.
    if (error_) return base::Error{*error_};
    registered_ = std::move(argv);
    return {};
}

void FakeRestartRegistration::unregister() {
    std::lock_guard lock(mutex_);
    // Clears the registration and counts the call even when nothing was registered.
    registered_.reset();
    ++unregister_calls_;
}

// The static_casts hold because the base was just given objects of exactly these types. The typed
// pointers do not own them and point into objects that System owns.
FakeSystem::FakeSystem()
    : System(std::make_unique<FakeFolders>(), std::make_unique<FakeUserStore>(), std::make_unique<FakeDesktop>(),
             std::make_unique<FakeProcesses>(), std::make_unique<FakeClock>(),
             std::make_shared<FakeRestartRegistration>()),
      folders_(static_cast<FakeFolders*>(&folders())),
      user_store_(static_cast<FakeUserStore*>(&user_store())),
      desktop_(static_cast<FakeDesktop*>(&desktop())),
      processes_(static_cast<FakeProcesses*>(&processes())),
      clock_(static_cast<FakeClock*>(&clock())),
      restart_(static_cast<FakeRestartRegistration*>(restart().get())) {}

}  // namespace platform::testing
