// Waits with a bound, for tests: a line or the whole output of a child, a child's end, a future. Each gives up
// after a limit generous enough for a machine busy with other work and then says what did not come, so that a
// test whose child or service never answers fails with that text instead of hanging until CTest kills it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"

namespace dayglass::testing {

// How long a test waits by default for something a child or a service of its own should give at once: starting
// a program (a sanitized one above all) on a loaded machine can take many seconds.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// "60 s", or "250 ms" for a limit that is no whole number of seconds.
inline std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

namespace detail {

using Clock = std::chrono::steady_clock;

// Whether `fd` is readable (data, its end or an error) before `deadline`.
inline bool readable_by(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// What was read before a failure, its last part, for the failure's text.
inline std::string what_came(const std::string& read) {
    constexpr std::size_t kShown = 2000;
    if (read.empty()) return "";
    const std::size_t from = read.size() > kShown ? read.size() - kShown : 0;
    return "; what came before:\n" + read.substr(from);
}

inline base::Error did_not_come(std::string_view what, std::chrono::milliseconds limit, const std::string& read) {
    return base::Error{std::string(what) + " did not come within " + limit_text(limit) + what_came(read)};
}

inline base::Error ended_first(std::string_view what, ssize_t n, const std::string& read) {
    const std::string why =
        n == 0 ? "the output ended" : "the output could not be read: " + std::string(std::strerror(errno));
    return base::Error{std::string(what) + " did not come: " + why + what_came(read)};
}

}  // namespace detail

// Whether `fd` has something to read (or has ended) within `limit`; a listening socket, a connection waiting.
inline bool readable_within(int fd, std::chrono::milliseconds limit = kPatience) {
    return detail::readable_by(fd, detail::Clock::now() + limit);
}

// The next line (without its line feed) read from `fd` that starts with `prefix`, the lines before it skipped.
// Reads byte by byte, so that what follows the line stays in `fd` for the next read. Fails when the output ends
// first or nothing more comes within `limit` in all; the text names `what` and shows what came instead.
inline base::Result<std::string> read_line_starting(int fd, std::string_view prefix, std::string_view what,
                                                    std::chrono::milliseconds limit = kPatience) {
    const auto deadline = detail::Clock::now() + limit;
    std::string read;
    std::string line;
    for (;;) {
        if (!detail::readable_by(fd, deadline)) return detail::did_not_come(what, limit, read);
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return detail::ended_first(what, n, read);
        read.push_back(c);
        if (c != '\n') {
            line.push_back(c);
        } else if (line.starts_with(prefix)) {
            return line;
        } else {
            line.clear();
        }
    }
}

// The next line read from `fd`, as read_line_starting with any beginning.
inline base::Result<std::string> read_line(int fd, std::string_view what, std::chrono::milliseconds limit = kPatience) {
    return read_line_starting(fd, "", what, limit);
}

// Everything read from `fd` until its end (a pipe's writers all gone, a socket's peer hung up), which must come
// within `limit`.
inline base::Result<std::string> read_to_end(int fd, std::string_view what,
                                             std::chrono::milliseconds limit = kPatience) {
    const auto deadline = detail::Clock::now() + limit;
    std::string read;
    for (;;) {
        if (!detail::readable_by(fd, deadline)) return detail::did_not_come(what, limit, read);
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A reset is a socket's end too: its peer hung up with data of ours unread.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return read;
        if (n < 0) return detail::ended_first(what, n, read);
        read.append(chunk, static_cast<std::size_t>(n));
    }
}

// What was read, or why it did not come: for comparing with what is expected, so that a failure shows the reason.
inline std::string read_or_why(const base::Result<std::string>& read) { return read.ok() ? *read : read.error(); }

// Reaps the child `pid` and gives its wait status once it has ended within `limit`. When it has not, it is
// killed and reaped, and the error says that `what` did not end.
inline base::Result<int> wait_for_exit(pid_t pid, std::string_view what, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = detail::Clock::now() + limit;
    const int watched = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) break;
        if (ended < 0 && errno != EINTR) {
            if (watched >= 0) ::close(watched);
            return base::Error{"cannot wait for " + std::string(what) + ": " + std::strerror(errno)};
        }
        if (detail::Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            if (watched >= 0) ::close(watched);
            return base::Error{std::string(what) + " did not end within " + limit_text(limit) + " (killed)"};
        }
        // A process descriptor is readable once the process has ended; without one, look again shortly.
        if (watched < 0 || !detail::readable_by(watched, deadline)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (watched >= 0) ::close(watched);
    return status;
}

// Whether `future` is ready within `limit`; the failure says that `what` did not come.
template <class Future>
::testing::AssertionResult wait_ready(const Future& future, std::string_view what,
                                      std::chrono::milliseconds limit = kPatience) {
    if (future.wait_for(limit) == std::future_status::ready) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << detail::did_not_come(what, limit, "").text;
}

// Ends the test process, saying why: for a wait that cannot be given up and returned from, as when the thread
// waited for would go on to use what the returning test destroys.
[[noreturn]] inline void end_test_process(std::string_view why) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace dayglass::testing
