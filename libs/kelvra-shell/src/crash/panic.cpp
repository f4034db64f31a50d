#include "kelvra/crash.hpp"

#include "kelvra/clock.hpp"
#include "kelvra/crash/entry_text.hpp"
#include "kelvra/log.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/thread_name.hpp"

#include "webshell/app.hpp"

#include "base/no_destroy.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace kelvra {

namespace {

using namespace std::chrono_literals;

// How long a second panic waits for the first one's entry and replacement; the first ends the process when
// it is done, so the wait only runs out when the first is stuck.
constexpr auto kSecondPanicWait = 10s;

std::atomic<bool> hook_installed{false};
// The thread whose panic is in the hook; 0 while none is.
std::atomic<pid_t> panicking_thread{0};

struct FirstPanic {
    std::mutex lock;
    std::condition_variable finished_changed;
    bool finished = false;
};
base::NoDestroy<FirstPanic> first_panic;

void finish_first_panic() {
    {
        std::lock_guard lock(first_panic->lock);
        first_panic->finished = true;
    }
    first_panic->finished_changed.notify_all();
}

void wait_for_first_panic() {
    std::unique_lock lock(first_panic->lock);
    first_panic->finished_changed.wait_for(lock, kSecondPanicWait, [] { return first_panic->finished; });
}

void on_layer_panic(const std::string& message) { panic(message); }

void on_terminate() {
    std::string message = "(no message)";
    if (std::exception_ptr error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    }
    panic(message);
}

// The runtime's symbolic backtrace of this thread, one numbered line per frame.
std::string symbolic_backtrace() {
    std::array<void*, 64> addresses{};
    const int count = backtrace(addresses.data(), static_cast<int>(addresses.size()));
    char** symbols = backtrace_symbols(addresses.data(), count);
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += '\n';
        text += "  " + std::to_string(i) + ": " + (symbols != nullptr ? symbols[i] : "?");
    }
    std::free(symbols);  // NOLINT: backtrace_symbols' one block
    return text;
}

// The source file as the build named it, relative to the project: without the build folder's "../" steps.
std::string_view source_file(std::string_view file) {
    while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
    return file;
}

// One write call, without the standard streams' lock, which the panicking thread may already hold.
void write_stderr_line(std::string line) {
    line += '\n';
    std::string_view rest(line);
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void install_panic_hook() {
    webshell::set_panic_handler(&on_layer_panic);
    std::set_terminate(&on_terminate);
    hook_installed = true;
}

void panic_hook(std::string_view message, std::string_view location) {
    const std::uint64_t now = unix_now_secs();
    std::string thread = own_thread_name();
    if (thread.empty()) thread = on_entry_thread() ? "main" : "unnamed";
    const std::string frames = capture_stack();
    const std::string backtrace = symbolic_backtrace();
    const bool loop = crash_loop_detected();
    const std::string version = published_version();
    append_log_rotating("crash.log", panic_entry({now, version}, thread, location, message,
                                                 loop ? kNoteCrashLoop : kNoteRestarting, frames, backtrace));
    if (loop) {
        unregister_restart();
    } else {
        relaunch_hidden();
    }
}

void panic(std::string_view message, PanicLocation location) {
    const std::string where = std::string(source_file(location.file)) + ":" + std::to_string(location.line);
    // The message reaches standard error first, whatever the hook then manages: stderr.log once the setup
    // redirected it, else the terminal or the session's log that started the program.
    write_stderr_line("panic at " + where + ": " + std::string(message));
    const pid_t self = gettid();
    pid_t first = 0;
    if (hook_installed && panicking_thread.compare_exchange_strong(first, self)) {
        panic_hook(message, where);
        finish_first_panic();
        std::abort();
    }
    // A panic inside the hook ends the process without a second entry. A panic on another thread while the
    // first one is in the hook waits for it, so that the first entry and its replacement are not cut short.
    if (hook_installed && first != self) wait_for_first_panic();
    std::abort();
}

}  // namespace kelvra
