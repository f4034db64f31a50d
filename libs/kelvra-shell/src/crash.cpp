/*
 * Handles fatal errors and restart counting. panic prints the message to stderr and aborts, adding
 * a "panic: " prefix once install_panic_hook has routed the webshell layer's panics here.
 * record_restart keeps recent restart times in restarts.json. When a run started with --restarted
 * makes that list too long, it drops the restart registration and holds sharing back for an hour.
 */
#include "kelvra/crash.hpp"

#include "kelvra/files.hpp"
#include "kelvra/log.hpp"
#include "kelvra/shell.hpp"
#include "set_once.hpp"

#include "webshell/app.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> hook_installed{false};

void on_layer_panic(const std::string& message) { panic(message); }

constexpr std::string_view kCrashLoopLine =
    "crash loop: restarted 3 times in 10 min; not restarting again, sharing held back for 1 h";
constexpr std::chrono::seconds kCrashHoldBack{3600};

SetOnce<fs::path> exit_trace;

}  // namespace

void install_panic_hook() {
    hook_installed = true;
    webshell::set_panic_handler(&on_layer_panic);
}

void panic_hook(std::string_view message) {
    std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

// Always ends in abort; the prefix and the flush depend on whether install_panic_hook ran.
void panic(std::string_view message) {
    if (hook_installed) {
        panic_hook(message);
    } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    }
    std::abort();
}

void run_crash_watcher(std::uint32_t, const std::vector<std::string>&) { std::exit(0); }

bool started_restarted(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--restarted") return true;
    }
    return false;
}

// A missing file, or anything but an array of unsigned integers, yields an empty list and discards
// every entry. Kept times lie within kCrashLoopWindowSecs before now and at most
// kCrashLoopAheadSecs after it, so old and far-future entries drop out.
std::vector<std::uint64_t> read_restarts(const fs::path& data_dir, std::uint64_t now) {
    const FileLoad<std::string> file = read_file_bytes(data_dir / "restarts.json");
    if (!file.is_loaded()) return {};
    const nlohmann::json parsed = nlohmann::json::parse(strip_bom(file.value), nullptr, false);
    if (!parsed.is_array()) return {};
    std::vector<std::uint64_t> times;
    for (const nlohmann::json& element : parsed) {
        if (!element.is_number_unsigned()) return {};
        const auto t = element.get<std::uint64_t>();
        if (t + kCrashLoopWindowSecs > now && t <= now + kCrashLoopAheadSecs) times.push_back(t);
    }
    return times;
}

std::string restarts_file_text(const std::vector<std::uint64_t>& times) { return nlohmann::json(times).dump(2); }

bool record_restart(const webshell::AppHandle& app, Shell& shell, const std::vector<std::string>& args,
                    std::uint64_t now) {
    // Only restarted runs count. The pruned list plus now is written back, with the write result
    // ignored. More than kCrashLoopRestarts entries means a loop, and true is returned without
    // registering a restart again.
    if (started_restarted(args)) {
        std::vector<std::uint64_t> times = read_restarts(shell.data_dir, now);
        times.push_back(now);
        (void)atomic_write(shell.data_dir / "restarts.json", restarts_file_text(times));
        if (times.size() > kCrashLoopRestarts) {
            app_log(app, kCrashLoopLine);
            unregister_restart();
            shell.sharing_record.set_crash_hold_back(kCrashHoldBack);
            return true;
        }
    }
    if (base::Status registered = register_restart(); !registered) {
        app_log(app, "restart registration failed: " + registered.error());
    }
    return false;
}

base::Status register_restart() { return {}; }

void unregister_restart() {}

base::Status start_crash_watcher(const std::filesystem::path&) {
    return base::Error{"the crash watcher is not part of this build"};
}

void set_exit_trace_path(fs::path path) { exit_trace.set(std::move(path)); }

std::optional<fs::path> exit_trace_path() { return exit_trace.get(); }

}  // namespace kelvra
