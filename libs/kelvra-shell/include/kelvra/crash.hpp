// Crash capture as the start-up and the run events use it: the panic hook, the exit watch, the crash-watcher
// mode and its start, the restart bookkeeping with its crash-loop rule, the restart after a crash and the
// routines the hang watchdog shares (relaunch, self-termination, stack capture).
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

// ---- panics ----

// Replaces the process's panic hook: kelvra::panic, the web-view layer's fatal errors and an uncaught
// exception (its what() as the message) all go through `panic_hook`.
void install_panic_hook();
// Writes the panic entry to crash.log and starts a hidden replacement (or, in a crash loop, withdraws the
// restart registration). Returns; the caller aborts.
void panic_hook(std::string_view message, std::string_view location);
// Where a panic was raised. The compilers' built-ins stand in for std::source_location, which clang 14 (the
// fuzzers' compiler) lacks with this standard library.
struct PanicLocation {
    const char* file = "";
    unsigned line = 0;
    static constexpr PanicLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return PanicLocation{file, line};
    }
};

// Runs the installed hook, then aborts without exit handlers.
[[noreturn]] void panic(std::string_view message, PanicLocation location = PanicLocation::current());

// ---- restarts ----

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
// More than two restarts in restarts.json of the crash-log folder, at the current time.
bool crash_loop_detected();

// The restart bookkeeping, in two halves. The start's half runs before anything else can fail, so that a
// crash at any later point meets the crash-loop rule: for a "--restarted" start it records `now` in
// restarts.json of `data_dir` (times outside the window dropped, a write failure ignored) and tells whether
// that makes a crash loop; other starts touch nothing and are no loop.
bool record_restart(const std::filesystem::path& data_dir, const std::vector<std::string>& args, std::uint64_t now);
// The setup's half: in a crash loop logs it, withdraws the restart registration and holds sharing back for an
// hour; otherwise registers "<exe> --autostart --restarted" for a restart after a crash.
void settle_restart(const webshell::AppHandle& app, Shell& shell, bool crash_loop);
// Withdraws the restart registration; failures are ignored.
void unregister_restart();
// Starts "<exe> --autostart --restarted --relaunch-after=<this pid>", not waited for; every failure ignored.
void relaunch_hidden();
// Ends the process at once with exit code 3, running no exit handlers, as the application's own ending (the
// crash watchers are told so first).
[[noreturn]] void terminate_self();
// The frame lines of the calling thread (at most 48), the caller's frame first.
std::string capture_stack();

// ---- the exit watch (Ready) ----

// Arms the exit watch unless KELVRA_TEST_NO_EXIT_GUARD is present, and fixes the exit-trace path when
// KELVRA_TEST_EXIT_TRACE is present. An exit nobody asked for after this writes an unexpected-exit entry and
// starts a hidden replacement.
void arm_exit_watch();
// The exit watch's part of an exit(), for the program's own exit() to call before the C library's: whichever
// thread exits (a library's own thread included), the report is written before any exit handler destroys
// static objects that the event loop's thread may still be using. Ends the process with the exit's code where
// the exit handler would, and returns otherwise (the exit then goes on; the handler reports nothing twice).
void report_exit_first(int status);
// The application ends the process itself from here on, with `code` (its Exit, the watchdog's end, a
// termination request): sets `expected_exit` and tells the crash watchers, so that neither the exit watch nor
// a watcher counts the ending as a crash.
void mark_expected_exit(int code);
void set_exit_trace_path(std::filesystem::path path);
std::optional<std::filesystem::path> exit_trace_path();
// Appends "<mark>\n" to the exit-trace file when the trace is on.
void trace_mark(std::string_view mark);

// ---- the crash watcher ----

// Starts the crash watcher of the sharing owner: this executable again with "--watch-owner=<this process>"
// and "--watch-dir=<data_folder>", detached, handed a status channel on which this process reports how it
// ends (exit code or fatal signal).
base::Status start_crash_watcher(const std::filesystem::path& data_folder);
// The crash-watcher mode for the process `owner_pid`: waits for it, writes an entry and starts a
// replacement when it crashed, then ends this process with code 0.
[[noreturn]] void run_crash_watcher(std::uint32_t owner_pid, const std::vector<std::string>& args);

}  // namespace kelvra
