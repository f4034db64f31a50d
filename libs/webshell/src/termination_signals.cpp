/*
 * Relays SIGTERM, SIGINT and SIGHUP from the signal handler to a dedicated thread through a pipe.
 * The handler writes the signal number as one byte. The thread reads it and calls
 * terminate_on_signal on whichever Core is attached at that moment. attach creates the pipe and
 * thread once per process and installs the handler; detach restores the saved actions, but only
 * for the core that attached last. One mutex guards all shared relay state except the write end,
 * which is atomic so the handler can read it without locking.
 */
#include "termination_signals.hpp"

#include "base/no_destroy.hpp"
#include "base/thread_name.hpp"
#include "core.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

namespace webshell::detail {

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

struct Relay {
    std::mutex mutex;
    std::weak_ptr<Core> running;
    // The handler's signal-safe write target; -1 until the first successful attach in this
    // process.
    const Core* attached_core = nullptr;  // compared only: `running` may have expired when its core detaches
    std::array<struct sigaction, kSignals.size()> previous{};
    // The pid check makes a forked child build its own pipe and thread, since threads do not
    // survive fork.
    pid_t started_in = 0;  // the process that started the relay's thread (a forked child has none)
    bool attached = false;
};
base::NoDestroy<Relay> relay;
std::atomic<int> relay_write_fd{-1};

// Async-signal-safe: one byte into the relay's pipe, which never blocks.
void on_signal(int signal_number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal_number);
    // The byte's value is never used by the reader; any byte means one termination request.
    [[maybe_unused]] const ssize_t written = ::write(relay_write_fd.load(), &byte, 1);
    errno = saved;
}

void relay_loop(int fd) {
    base::set_thread_name("webshell-signals");
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the thread for good.
        if (n <= 0) return;
        std::shared_ptr<Core> core;
        {
            std::lock_guard lock(relay->mutex);
            // Locking only promotes the weak pointer, so terminate_on_signal runs without holding
            // the mutex.
            core = relay->running.lock();
        }
        if (core) core->terminate_on_signal();
    }
}

}  // namespace

void attach_termination_signals(const std::shared_ptr<Core>& core) {
    std::lock_guard lock(relay->mutex);
    if (relay->started_in != ::getpid()) {
        std::array<int, 2> fds{-1, -1};
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) return;
        (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        try {
            std::thread(relay_loop, fds[0]).detach();
        } catch (const std::system_error&) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        relay_write_fd = fds[1];
        relay->started_in = ::getpid();
    }
    relay->running = core;
    relay->attached_core = core.get();
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Each signal's previous action is stored at the same index in `previous`, which is what
    // detach restores.
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &relay->previous[i]);
    relay->attached = true;
}

void detach_termination_signals(const Core* core) {
    std::lock_guard lock(relay->mutex);
    // A stale core, or a second detach, changes nothing.
    if (!relay->attached || relay->attached_core != core) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &relay->previous[i], nullptr);
    relay->running.reset();
    relay->attached_core = nullptr;
    relay->attached = false;
}

}  // namespace webshell::detail
