/*
 * Keeps the record of restarts that decides whether a crash loop is under way, and starts or
 * withholds the process's replacement. At setup, settle_restart stores the platform's restart
 * registration in restart_registration and either registers a restart command or, in a crash loop,
 * withdraws it and holds sharing back. The crash paths, which have no application handle, later go
 * through that stored registration via unregister_restart and relaunch_hidden. record_restart adds
 * each restarted start to restarts.json, and crash_loop_detected reads the same file without
 * adding to it.
 */
#include "kelvra/crash.hpp"

#include "kelvra/clock.hpp"
#include "kelvra/files.hpp"
#include "kelvra/log.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/shell.hpp"
#include "internal.hpp"

#include "platform/system.hpp"
#include "webshell/app.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <memory>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCrashLoopLine =
    "crash loop: restarted 3 times in 10 min; not restarting again, sharing held back for 1 h";
constexpr std::chrono::seconds kCrashHoldBack{3600};

// The registration the setup used, kept for the crash paths, which have no application handle.
std::atomic<std::shared_ptr<platform::RestartRegistration>> restart_registration;

}  // namespace

namespace detail {

// Asks a fresh Linux process accessor for its own executable and turns its error into none.
std::optional<fs::path> own_executable() {
    base::Result<fs::path> exe = platform::make_linux_processes()->self_exe();
    if (!exe) return std::nullopt;
    return *exe;
}

// The spawn's result is discarded, so a failed start goes unnoticed; the new instance learns the
// predecessor's id through --relaunch-after.
void start_hidden_instance(const fs::path& exe, std::uint32_t predecessor) {
    (void)platform::make_linux_processes()->spawn_detached(
        {exe.string(), "--autostart", "--restarted", "--relaunch-after=" + std::to_string(predecessor)});
}

}  // namespace detail

// Only an exact "--restarted" argument counts; "--restarted=1" does not.
bool started_restarted(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--restarted") return true;
    }
    return false;
}

std::vector<std::uint64_t> read_restarts(const fs::path& data_dir, std::uint64_t now) {
    const FileLoad<std::string> file = read_file_bytes(data_dir / "restarts.json");
    // A missing file, a non-array, or any element that is not an unsigned number yields an empty
    // list, so a damaged file counts as no restarts at all.
    if (!file.is_loaded()) return {};
    const nlohmann::json parsed = nlohmann::json::parse(strip_bom(file.value), nullptr, false);
    if (!parsed.is_array()) return {};
    std::vector<std::uint64_t> times;
    for (const nlohmann::json& element : parsed) {
        if (!element.is_number_unsigned()) return {};
        const auto t = element.get<std::uint64_t>();
        // With a window of 600 s and now = 1000, t = 401 is kept and t = 400 is dropped; times
        // further ahead of now than kCrashLoopAheadSecs are dropped as well.
        if (t + kCrashLoopWindowSecs > now && t <= now + kCrashLoopAheadSecs) times.push_back(t);
    }
    return times;
}

std::string restarts_file_text(const std::vector<std::uint64_t>& times) { return nlohmann::json(times).dump(2); }

// Only reads; the count must be strictly above kCrashLoopRestarts.
bool crash_loop_detected() { return read_restarts(data_folder(), unix_now_secs()).size() > kCrashLoopRestarts; }

// A start that was not restarted records nothing and is never a loop. Otherwise this start joins
// the kept times and the file is rewritten; a failed write is ignored. Times outside the window
// are left out of the rewrite.
bool record_restart(const fs::path& data_dir, const std::vector<std::string>& args, std::uint64_t now) {
    if (!started_restarted(args)) return false;
    std::vector<std::uint64_t> times = read_restarts(data_dir, now);
    times.push_back(now);
    (void)atomic_write(data_dir / "restarts.json", restarts_file_text(times));
    return times.size() > kCrashLoopRestarts;
}

void settle_restart(const webshell::AppHandle& app, Shell& shell, bool crash_loop) {
    platform::System& system = shell_system(app);
    // Stored before any branch so that unregister_restart works in both the crash-loop and the
    // normal case.
    restart_registration.store(system.restart());
    detail::install_exit_handler();  // an orderly exit withdraws the registration
    if (crash_loop) {
        app_log(app, kCrashLoopLine);
        unregister_restart();
        shell.sharing_record.set_crash_hold_back(kCrashHoldBack);
        return;
    }
    base::Result<fs::path> exe = system.processes().self_exe();
    // A failed self_exe becomes a failed status, so it is logged like a failed registration.
    base::Status registered =
        exe ? system.restart()->register_command({exe->string(), "--autostart", "--restarted"})
            : base::Status{base::Error{exe.error()}};
    if (!registered) app_log(app, "restart registration failed: " + registered.error());
}

// Does nothing until settle_restart has stored a registration.
void unregister_restart() {
    if (std::shared_ptr<platform::RestartRegistration> registration = restart_registration.load()) {
        registration->unregister();
    }
}

// Without a readable executable path nothing happens, and the registration stays in place.
void relaunch_hidden() {
    const std::optional<fs::path> exe = detail::own_executable();
    if (!exe) return;
    unregister_restart();
    detail::start_hidden_instance(*exe, static_cast<std::uint32_t>(getpid()));
}

// Marking the exit as expected first makes the exit report skip its relaunch; _exit then skips the
// exit handlers and destructors altogether.
void terminate_self() {
    mark_expected_exit(3);
    _exit(3);
}

}  // namespace kelvra
