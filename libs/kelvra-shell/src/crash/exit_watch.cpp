#include "kelvra/crash.hpp"

#include "kelvra/clock.hpp"
#include "kelvra/crash/entry_text.hpp"
#include "kelvra/flags.hpp"
#include "kelvra/log.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/thread_name.hpp"
#include "base/no_destroy.hpp"
#include "set_once.hpp"
#include "internal.hpp"
#include "watcher_channel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

SetOnce<fs::path> exit_trace;
std::once_flag exit_handler_installed;

// Set once the event loop is ready: from then on the event loop's thread may still be at work while another
// thread runs exit().
std::atomic<bool> loop_was_ready{false};

// Everything an exit reports, as its own step so that the ending below follows every way out of it.
void report_process_exit(int code) {
    detail::report_exit_to_watchers(code);
    // Whatever follows on the way out (destructors) is no reason for a restart after a crash: an exit that
    // needs a replacement gets it here.
    unregister_restart();
    trace_mark("process detach");
    if (!exit_watch_armed.load() || expected_exit.load()) {
        trace_mark("not armed, expected or shutting down");
        return;
    }
    const bool loop = crash_loop_detected();
    trace_mark("crash loop checked");
    if (!loop) {
        relaunch_hidden();
        trace_mark("relaunched");
    }
    const std::uint64_t now = unix_now_secs();
    std::string thread = own_thread_name();
    if (thread.empty()) thread = "unnamed";
    const std::string version = published_version();
    append_log_rotating("crash.log", exit_entry_head({now, version}, static_cast<std::uint64_t>(code), thread,
                                                     loop ? kNoteCrashLoop : kNoteRestarting));
    trace_mark("logged");
    append_log_rotating("crash.log", exit_entry_stack(capture_stack()));
    trace_mark("stack logged");
}

// Held by the exit that reports, so that a second thread's exit waits for the report instead of ending the
// process in its middle; never destroyed, so that it outlives every static destructor.
base::NoDestroy<std::mutex> report_mutex;
bool exit_reported = false;  // guarded by report_mutex
std::atomic<bool> exit_handler_in_place{false};

// The report, once per process, then the ending: once the event loop has run, an exit() ends the process
// here, with its own code: the libraries' destructors that would follow free what the event loop's thread,
// still running, uses (the display connection's locks), and a crash in them would replace the exit's status.
// Only the entry thread's own return after the application's Exit (a program that ends by leaving main) goes
// on to them.
void report_and_end(int status) {
    const int code = status & 0xFF;
    std::lock_guard lock(*report_mutex);
    if (!std::exchange(exit_reported, true)) report_process_exit(code);
    if (loop_was_ready.load() && !(on_entry_thread() && app_exiting.load())) {
        std::fflush(nullptr);
        _exit(code);
    }
}

// Runs in the process's own exit path (exit() or a return from main), with the code it ends with; _exit,
// SIGKILL and a signal's default action never come here.
void on_process_exit(int status, void*) { report_and_end(status); }

}  // namespace

namespace detail {

void install_exit_handler() {
    std::call_once(exit_handler_installed, [] {
        on_exit(&on_process_exit, nullptr);
        exit_handler_in_place.exchange(true);
    });
}

}  // namespace detail

void arm_exit_watch() {
    loop_was_ready.exchange(true);
    if (std::getenv("KELVRA_TEST_EXIT_TRACE") != nullptr) set_exit_trace_path(data_folder() / "exit-trace.txt");
    detail::install_exit_handler();
    if (std::getenv("KELVRA_TEST_NO_EXIT_GUARD") == nullptr) exit_watch_armed.exchange(true);
}

void report_exit_first(int status) {
    if (exit_handler_in_place.load()) report_and_end(status);
}

void mark_expected_exit(int code) {
    expected_exit.exchange(true);
    detail::report_end_to_watchers(code);
}

void set_exit_trace_path(fs::path path) { exit_trace.set(std::move(path)); }

std::optional<fs::path> exit_trace_path() { return exit_trace.get(); }

void trace_mark(std::string_view mark) {
    const std::optional<fs::path> path = exit_trace.get();
    if (!path) return;
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string line = std::string(mark) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace kelvra
