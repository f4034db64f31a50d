#include "platform/processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The target of a /proc link; none when it cannot be read.
std::optional<std::string> read_link(const std::string& link) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (buffer.size() >= 65536) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// The executable named by /proc/<pid>/exe. A file replaced or removed while the process runs reads as
// "<path> (deleted)"; the process still runs that program, so the path is given without the mark.
std::optional<fs::path> exe_link(const std::string& link) {
    auto target = read_link(link);
    if (!target || target->empty() || (*target)[0] != '/') return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    if (target->size() > deleted.size() && std::string_view(*target).substr(target->size() - deleted.size()) == deleted)
        target->resize(target->size() - deleted.size());
    return fs::path(*target);
}

bool valid_pid(std::uint32_t pid) { return pid != 0 && pid <= 0x7fffffffU; }

// The state letter of /proc/<pid>/stat (the field after the parenthesised name); 0 when unreadable.
char proc_state(std::uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::array<char, 512> buffer{};
    const ssize_t n = read(fd, buffer.data(), buffer.size() - 1);
    close(fd);
    if (n <= 0) return 0;
    const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string_view::npos || close_paren + 2 >= text.size()) return 0;
    return text[close_paren + 2];
}

class LinuxProcesses final : public Processes {
public:
    std::optional<fs::path> image_path(std::uint32_t pid) override {
        if (!valid_pid(pid)) return std::nullopt;
        return exe_link("/proc/" + std::to_string(pid) + "/exe");
    }

    base::Result<fs::path> self_exe() override {
        if (auto path = exe_link("/proc/self/exe")) return *path;
        const int err = errno;
        return base::Error{errno_text("cannot read /proc/self/exe", err)};
    }

    std::uint32_t self_pid() override { return static_cast<std::uint32_t>(getpid()); }

    bool is_running(std::uint32_t pid) override {
        if (!valid_pid(pid)) return false;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
        const char state = proc_state(pid);
        return state != 'Z' && state != 'X';
    }

    WaitOutcome wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout) override {
        if (!valid_pid(pid)) return WaitOutcome::could_not_open;
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0) return WaitOutcome::could_not_open;
        // An ended process that nobody reaped yet (a zombie) makes the descriptor readable at once.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        WaitOutcome outcome = WaitOutcome::timed_out;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            struct pollfd pfd {fd, POLLIN, 0};
            const int ready = poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready > 0) {
                outcome = WaitOutcome::exited;
                break;
            }
            if (ready == 0) break;
            if (errno != EINTR) {
                outcome = WaitOutcome::could_not_open;
                break;
            }
        }
        close(fd);
        return outcome;
    }

    base::Result<std::uint32_t> spawn_detached(const std::vector<std::string>& argv) override {
        return spawn_detached_with_fd3(argv, -1);
    }

    base::Status terminate(std::uint32_t pid) override { return send(pid, SIGTERM, "terminate"); }

    base::Status force_kill(std::uint32_t pid) override { return send(pid, SIGKILL, "kill"); }

private:
    static base::Status send(std::uint32_t pid, int signal, const char* what) {
        if (!valid_pid(pid)) return base::Error{std::string(what) + ": invalid process id " + std::to_string(pid)};
        if (kill(static_cast<pid_t>(pid), signal) != 0) {
            const int err = errno;
            return base::Error{errno_text((std::string(what) + " " + std::to_string(pid)).c_str(), err)};
        }
        return {};
    }
};

}  // namespace

base::Result<std::uint32_t> spawn_detached_with_fd3(const std::vector<std::string>& argv, int pass_fd) {
    if (argv.empty() || argv[0].empty()) return base::Error{"spawn: no program given"};
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // NOLINT: posix_spawn's signature
    args.push_back(nullptr);

    // Everything the forked process needs is prepared here: after a fork of a threaded process only
    // async-signal-safe work is sound. The program gets default signal handling, an empty signal mask
    // and none of our descriptors beyond the standard three.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pass_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    auto release = [&] {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    };

    // The program runs as the child of a short-lived intermediate process, so it is never ours to reap
    // and is adopted by the session's reaper. Its pid comes back through a pipe.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        const int err = errno;
        release();
        return base::Error{errno_text("spawn: pipe", err)};
    }
    const pid_t middle = fork();
    if (middle < 0) {
        const int err = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        release();
        return base::Error{errno_text("spawn: fork", err)};
    }
    if (middle == 0) {
        pid_t child = 0;
        const int rc = posix_spawnp(&child, args[0], &actions, &attr, args.data(), environ);
        const std::int64_t answer[2] = {rc == 0 ? child : -1, rc};
        [[maybe_unused]] const auto written = write(pipe_fds[1], answer, sizeof answer);
        _exit(0);
    }
    release();
    close(pipe_fds[1]);
    std::int64_t answer[2] = {-1, EIO};
    std::size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = read(pipe_fds[0], reinterpret_cast<char*>(answer) + got, sizeof answer - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(pipe_fds[0]);
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof answer || answer[0] <= 0)
        return base::Error{errno_text(("cannot start " + argv[0]).c_str(), static_cast<int>(answer[1]))};
    return static_cast<std::uint32_t>(answer[0]);
}

std::unique_ptr<Processes> make_linux_processes() { return std::make_unique<LinuxProcesses>(); }

}  // namespace platform
