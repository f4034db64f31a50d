// The owner lock in its Linux form: flock on a lock file. The machine's lock file lives in the temporary
// folder and is shared by every user; when it cannot be used for a reason other than a refused access, the
// session's lock file in the runtime folder serves instead. A lock whose holder died is released by the
// kernel, which is how a dead owner's lock is taken over.
#include "kelvra/sharing/owner.hpp"

#include "kelvra/early_start.hpp"
#include "kelvra/log.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/sharing.hpp"
#include "kelvra/shell.hpp"
#include "platform/system.hpp"
#include "webshell/app.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kelvra {

namespace {

constexpr std::chrono::milliseconds kAttempt{10'000};
constexpr std::chrono::milliseconds kAttemptStep{500};

enum class OpenFailure { none, access_denied, other };

struct Opened {
    int fd = -1;
    OpenFailure failure = OpenFailure::none;
};

// Opens (creating it with mode 0644) a lock file that must not be a symbolic link. Another user's file is
// opened read-only, which is enough for flock.
Opened open_lock_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Opened{fd, OpenFailure::none};
    return Opened{-1, errno == EACCES || errno == EPERM ? OpenFailure::access_denied : OpenFailure::other};
}

}  // namespace

OwnerLock& OwnerLock::operator=(OwnerLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

OwnerLock::~OwnerLock() {
    if (fd_ >= 0) ::close(fd_);
}

OwnerLockPaths owner_lock_paths(const platform::Folders& folders) {
    return OwnerLockPaths{folders.temp() / "kelvra-sharing-owner.lock", folders.runtime() / "kelvra-sharing-owner.lock"};
}

std::optional<OwnerLock> try_become_owner(const OwnerLockPaths& paths, SharingClock& clock) {
    Opened opened = open_lock_file(paths.global);
    if (opened.failure == OpenFailure::other) opened = open_lock_file(paths.local);
    if (opened.fd < 0) {
        clock.sleep(kAttempt);
        return std::nullopt;
    }
    OwnerLock lock(opened.fd);
    // flock has no time limit of its own: the attempt asks again at each step of the wait.
    const auto start = clock.now();
    while (true) {
        if (::flock(opened.fd, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
        if (clock.now() - start >= kAttempt) return std::nullopt;
        clock.sleep(kAttemptStep);
    }
}

void release_owner_mutex(OwnerLock lock) {
    if (lock.fd_ >= 0) (void)::flock(lock.fd_, LOCK_UN);
}

void take_ownership(const webshell::AppHandle& app) {
    Shell& shell = app.state<Shell>();
    platform::System& system = shell_system(app);
    const std::uint32_t self = system.processes().self_pid();
    const std::filesystem::path path = owner_file_path(system.folders());
    if (const auto previous = live_owner_info(path, system.processes()); previous && previous->pid != self) {
        app_log(app, "sdk: waiting for the previous owner (" + previous->app_name + ", pid " +
                         std::to_string(previous->pid) + ") to exit");
        wait_for_process_exit(system.processes(), previous->pid);
    }
    write_owner_file(path, OwnerInfo{shell.slug, shell.display_name, self, std::nullopt, system.clock().unix_now_secs()});
    app_log(app, "sdk: this app now shares for the PC (owner)");
}

}  // namespace kelvra
