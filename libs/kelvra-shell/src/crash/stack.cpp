/*
 * Captures return addresses, either of the calling thread directly or of another thread of this
 * process by sending it a real-time signal. The handler fills a fixed buffer and posts a
 * semaphore. prepare_thread_stack_capture must run before capture_thread_stack. capture_lock
 * serializes captures, and capture_wanted makes the handler answer only a pending request.
 */
#include "stack.hpp"

#include "kelvra/crash.hpp"
#include "kelvra/crash/entry_text.hpp"

#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace kelvra {

namespace {

constexpr int kOwnStackFrames = 48;
constexpr int kThreadStackFrames = 32;
// The handler's own frame and the signal trampoline come before the interrupted frames.
constexpr int kHandlerFrames = 2;

std::once_flag prepared;
std::mutex capture_lock;  // one capture at a time
sem_t captured_ready;
std::atomic<bool> capture_wanted{false};
// Room for the thread's frames plus the handler's own, which are cut off afterwards.
std::array<void*, kThreadStackFrames + kHandlerFrames> captured{};
std::atomic<int> captured_count{0};

int stack_signal() { return SIGRTMIN + 7; }

// Runs on the interrupted thread: fixed buffer, no allocation, no lock.
void on_stack_signal(int) {
    const int saved_errno = errno;
    // The exchange lets only the first signal for a request record; a stray or repeated signal
    // records nothing.
    if (capture_wanted.exchange(false)) {
        captured_count.store(backtrace(captured.data(), static_cast<int>(captured.size())));
        sem_post(&captured_ready);
    }
    errno = saved_errno;
}

}  // namespace

// Its own frame is at address 0 and is skipped, which is why the buffer holds one extra; one or no
// frame gives empty text.
[[gnu::noinline]] std::string capture_stack() {
    std::array<void*, kOwnStackFrames + 1> addresses{};
    const int count = backtrace(addresses.data(), static_cast<int>(addresses.size()));
    if (count <= 1) return {};
    return frame_lines(std::span<void* const>(addresses.data() + 1, static_cast<std::size_t>(count - 1)));
}

namespace detail {

void prepare_thread_stack_capture() {
    std::call_once(prepared, [] {
        sem_init(&captured_ready, 0, 0);
        std::array<void*, 2> warm{};
        (void)backtrace(warm.data(), static_cast<int>(warm.size()));
        struct sigaction action {};
        action.sa_handler = on_stack_signal;
        // Interrupted system calls on the target thread resume instead of failing.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(stack_signal(), &action, nullptr);
    });
}

std::optional<std::vector<void*>> capture_thread_stack(pid_t tid, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(capture_lock);
    // Clears posts left by a capture that timed out, so that the wait below ends only on this
    // request's answer.
    while (sem_trywait(&captured_ready) == 0) {
    }  // a late answer to an earlier capture
    capture_wanted.store(true);
    // When the signal cannot be sent, for example to a thread that has ended, the request is
    // withdrawn so that no later signal answers it.
    if (syscall(SYS_tgkill, getpid(), tid, stack_signal()) != 0) {
        capture_wanted.store(false);
        return std::nullopt;
    }
    // sem_timedwait takes a realtime deadline, so the steady time left is added to the realtime
    // clock, never less than zero. For example, tv_nsec 700000000 plus 500000000 carries to one
    // more second and 200000000.
    const auto left = deadline - std::chrono::steady_clock::now();
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const auto nanos = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 0);
    until.tv_sec += static_cast<time_t>(nanos / 1'000'000'000);
    until.tv_nsec += static_cast<long>(nanos % 1'000'000'000);
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
    }
    int rc = 0;
    while ((rc = sem_timedwait(&captured_ready, &until)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        capture_wanted.store(false);
        return std::nullopt;
    }
    const int count = captured_count.load();
    // An empty vector means the thread answered with no frames of its own, unlike none, which
    // means no answer.
    if (count <= kHandlerFrames) return std::vector<void*>{};
    return std::vector<void*>(captured.begin() + kHandlerFrames, captured.begin() + count);
}

}  // namespace detail

}  // namespace kelvra
