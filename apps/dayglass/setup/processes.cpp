/*
 * Finds this user's processes running a given program by reading /proc, ends them with SIGTERM
 * and, after a shared grace period, SIGKILL, and starts programs with posix_spawn. spawn and
 * wait_child are the shared core. start_detached spawns into a new session with its streams on
 * /dev/null and never waits. start_and_watch spawns the same way, then watches the child for a
 * settle time. run_and_wait keeps the caller's session and streams, waits up to a limit, and kills
 * and reaps a child that runs over.
 */
#include "processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "webshell/single_instance.hpp"

// posix_spawn takes the environment explicitly, and the child gets this process's current one.
extern char** environ;

namespace dayglass::setup {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Spawn attributes and file actions for a child with default signal handling and only the standard streams.
struct SpawnSetup {
    posix_spawnattr_t attr{};
    posix_spawn_file_actions_t actions{};

    // The mask is emptied and every signal is reset to its default. Without this, a signal this
    // process blocks or ignores (an ignored SIGPIPE, say) would be inherited across exec. With
    // own_session the child becomes a session leader, apart from our terminal's process group.
    explicit SpawnSetup(bool own_session, bool quiet_streams) {
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_session) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr, flags);
        posix_spawn_file_actions_init(&actions);
        if (quiet_streams) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        // Every descriptor from 3 up is closed in the child, including any opened without
        // close-on-exec.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

base::Result<pid_t> spawn(const std::vector<std::string>& argv, bool own_session, bool quiet_streams) {
    // An empty argv or an empty program name is refused before any spawn state is built.
    if (argv.empty() || argv[0].empty()) return base::Error{"no program to start"};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // NOLINT: posix_spawn's signature
    args.push_back(nullptr);
    SpawnSetup setup(own_session, quiet_streams);
    pid_t pid = 0;
    // This is posix_spawn, not posix_spawnp, so argv[0] is used as a path and PATH is not
    // searched. The result is the error number itself; errno is not where it is reported.
    const int rc = posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) return base::Error{errno_text("cannot start " + argv[0], rc)};
    return pid;
}

// Waits for our child's end up to `limit`; its exit status, or none when the time ran out.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    // pidfd_open gives a descriptor that becomes readable when the child ends, which lets poll
    // wait with a time limit. The poll result is not checked: the WNOHANG waitpid below decides.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd pfd{fd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A deadline already passed gives a timeout of 0, never a negative one, which poll
            // would take as waiting forever. After EINTR the poll is retried with the time left: a
            // 1000 ms limit interrupted after 300 ms polls for about 700 more.
            const int ready = poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            break;
        }
        ::close(fd);
    }
    int status = 0;
    pid_t done = 0;
    // With a pidfd, WNOHANG returns 0 for a child still running, which becomes none. Without a
    // pidfd, waitpid waits until the child ends. EINTR repeats the call.
    while ((done = waitpid(pid, &status, fd >= 0 ? WNOHANG : 0)) < 0 && errno == EINTR) {
    }
    if (done != pid) return std::nullopt;
    return status;
}

}  // namespace

std::vector<std::uint32_t> instances_of(const fs::path& program, platform::Processes& processes) {
    std::vector<std::uint32_t> found;
    // The kernel names a process's image with every link resolved, and a folder above the program may be a link
    // of the user's (a ~/.local on a second disk), so the program is also looked for under that name; the part of
    // its path that is no longer there (a removed program folder) is taken as written.
    std::error_code unresolved;
    // When resolving fails, `unresolved` is set, and only the path as given is matched.
    const fs::path resolved = fs::weakly_canonical(program, unresolved);
    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> proc(opendir("/proc"));
    if (!proc) return found;
    const std::uint32_t self = processes.self_pid();
    while (const dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        // Skipped here are entries that are not wholly decimal (self, sys and the like), pid 0,
        // values beyond the pid range, and this process itself.
        if (end == entry->d_name || *end != '\0' || pid == 0 || pid > 0x7fffffffUL || pid == self) continue;
        const auto image = processes.image_path(static_cast<std::uint32_t>(pid));
        if (!image || (*image != program && (unresolved || *image != resolved))) continue;
        // Root reads every user's processes: only those of the user we run as are ours to end.
        struct stat owner {};
        // A process that ended since the listing fails stat and is skipped.
        if (::stat(("/proc/" + std::string(entry->d_name)).c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) {
            continue;
        }
        found.push_back(static_cast<std::uint32_t>(pid));
    }
    return found;
}

Ended end_instances(const fs::path& program, platform::Processes& processes, std::chrono::milliseconds grace) {
    Ended ended;
    ended.pids = instances_of(program, processes);
    // Every instance is asked first, so they all shut down in parallel within one grace period
    // rather than one after another.
    for (const std::uint32_t pid : ended.pids) (void)processes.terminate(pid);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (const std::uint32_t pid : ended.pids) {
        // Each wait gets what is left of the shared deadline. With a 10 s grace where the first
        // instance takes 7 s, the second is given 3 s, and any wait after the deadline is given 0.
        const auto left =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                     std::chrono::milliseconds(0));
        if (processes.wait_for_exit(pid, left) != platform::WaitOutcome::timed_out) continue;
        // Only a successful SIGKILL counts as forced; a process that ended just after the timeout
        // makes kill fail and is not counted. The wait that follows lets it be gone before files
        // change.
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
            ++ended.forced;
            (void)processes.wait_for_exit(pid, std::chrono::seconds(5));
        }
    }
    return ended;
}

base::Status start_detached(const std::vector<std::string>& argv) {
    auto pid = spawn(argv, true, true);
    // The pid is dropped, and the child is never waited for here.
    if (!pid) return base::Error{pid.error()};
    // The program outlives us; once we end, it is adopted and reaped by the session's reaper.
    return {};
}

base::Status start_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds settle,
                             const std::string& guard_app_id) {
    const webshell::SingleInstanceOptions guard{.app_id = guard_app_id};
    // The guard is checked once, before the start: a settle of 200 ms becomes 200 ms plus
    // handover_timeout. With an empty id it is never checked.
    if (!guard_app_id.empty() && webshell::SingleInstance::held(guard)) settle += guard.handover_timeout;
    auto pid = spawn(argv, true, true);
    if (!pid) return base::Error{pid.error()};
    const std::optional<int> status = wait_child(*pid, settle);
    // A missing status is the WNOHANG result for a child still running when the look ended.
    if (!status || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return {};
    const std::string name = fs::path(argv[0]).filename().string();
    // This exit code means "the running instance does not answer" only when a guard was named;
    // otherwise it is reported like any other failure.
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == webshell::kNotAnsweringExitCode && !guard_app_id.empty())
        return base::Error{name + " ended: the instance already running does not answer (exit code " +
                           std::to_string(WEXITSTATUS(*status)) + ")"};
    if (WIFEXITED(*status))
        return base::Error{name + " ended right after it started (exit code " + std::to_string(WEXITSTATUS(*status)) + ")"};
    return base::Error{name + " ended right after it started (signal " + std::to_string(WTERMSIG(*status)) + ")"};
}

base::Result<int> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    // Unlike the detached starts, this child stays in our session and keeps our standard streams.
    auto pid = spawn(argv, false, false);
    if (!pid) return base::Error{pid.error()};
    std::optional<int> status = wait_child(*pid, limit);
    if (!status) {
        ::kill(*pid, SIGKILL);
        while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return base::Error{argv[0] + " did not finish within " + std::to_string(limit.count() / 1000) + " s"};
    }
    // A normal exit returns its code as a value, a non-zero one included; only a signal is an
    // error.
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return base::Error{argv[0] + " ended by signal " + std::to_string(WTERMSIG(*status))};
}

}  // namespace dayglass::setup
