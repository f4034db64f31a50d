// Crash capture as the start-up and the run events use it: the panic hook, the crash-watcher mode, the
// restart bookkeeping with its crash-loop rule, the restart registration and the exit-trace path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace webshell {
class AppHandle;
}

namespace kelvra {

struct Shell;

// Replaces the process's panic hook (the web-view layer's fatal errors included) with `panic_hook`.
void install_panic_hook();
// Runs when the process panics, before it aborts. Writes the message to standard error in this build.
void panic_hook(std::string_view message);
// Runs the installed hook, then aborts without exit handlers.
[[noreturn]] void panic(std::string_view message);

// The crash-watcher mode for the process `owner_pid`: ends this process with code 0 (the watcher itself is
// not part of this build).
[[noreturn]] void run_crash_watcher(std::uint32_t owner_pid, const std::vector<std::string>& args);

// Any argument (program path included) equals "--restarted".
bool started_restarted(const std::vector<std::string>& args);

// A restart is counted while now - 600 < t <= now + 60.
inline constexpr std::uint64_t kCrashLoopWindowSecs = 600;
inline constexpr std::uint64_t kCrashLoopAheadSecs = 60;
inline constexpr std::size_t kCrashLoopRestarts = 2;  // more than this many is a crash loop

// restarts.json in `data_dir`: the times inside the window, in file order. A missing, unreadable or
// malformed file (any element not an unsigned integer) gives an empty list.
std::vector<std::uint64_t> read_restarts(const std::filesystem::path& data_dir, std::uint64_t now);
// The file's bytes: a JSON array, one number per line indented by two spaces.
std::string restarts_file_text(const std::vector<std::uint64_t>& times);

// The setup's bookkeeping: for a "--restarted" start, records `now` in restarts.json and detects a crash
// loop (logged, restart registration removed, sharing held back for an hour); otherwise, and when there is
// no loop, registers for restart. Returns whether a crash loop was found.
bool record_restart(const webshell::AppHandle& app, Shell& shell, const std::vector<std::string>& args,
                    std::uint64_t now);

// Asks for a restart with "--autostart --restarted" after a crash. Not part of this build: succeeds.
base::Status register_restart();
// Withdraws that request; failures are ignored.
void unregister_restart();

// Starts the crash watcher of the sharing owner: this executable again with "--watch-owner=<this process>"
// and "--watch-dir=<data_folder>", not waited for. Not part of this build: reports that it was not started.
base::Status start_crash_watcher(const std::filesystem::path& data_folder);

// The exit-trace file, stored once on Ready when its test switch is set; none otherwise.
void set_exit_trace_path(std::filesystem::path path);
std::optional<std::filesystem::path> exit_trace_path();

}  // namespace kelvra
