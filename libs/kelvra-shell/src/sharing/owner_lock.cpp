// The owner lock in its Linux form: flock on a lock file. The machine's lock file has one fixed path that
// every user and process agrees on, in /tmp (never $TMPDIR, which differs between users and processes); when
// it cannot be used for a reason other than a refused access, the session's lock file in the runtime folder
// serves instead. A lock whose holder died is released by the kernel, which is how a dead owner's lock is
// taken over.
#include "kelvra/sharing/owner.hpp"

#include "kelvra/early_start.hpp"
#include "kelvra/log.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/service_config.hpp"
#include "kelvra/sharing.hpp"
#include "kelvra/shell.hpp"
#include "platform/system.hpp"
#include "webshell/app.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra {

namespace {

constexpr std::chrono::milliseconds kAttempt{10'000};
constexpr std::chrono::milliseconds kAttemptStep{500};
constexpr const char* kLockName = "kelvra-sharing-owner.lock";
constexpr mode_t kLockMode = 0644;
// Never a symbolic link, never a wait for a FIFO's other end, never inherited by a started program.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

enum class OpenFailure { none, access_denied, unusable };

struct Opened {
    int fd = -1;
    OpenFailure failure = OpenFailure::none;
    std::string reason;  // why the path cannot be used
};

Opened refused(int error) {
    if (error == EACCES || error == EPERM) return Opened{-1, OpenFailure::access_denied, std::strerror(error)};
    return Opened{-1, OpenFailure::unusable, error == ELOOP ? "a symbolic link" : std::strerror(error)};
}

// Opens the lock file, creating it readable by every user whatever the creator's umask. Another user's file
// is opened read-only, which is enough for flock. Only a regular file is used.
Opened open_lock_file(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, kLockMode);
        const bool created = fd >= 0;
        if (!created && errno == EEXIST) {
            fd = ::open(path.c_str(), O_RDWR | kOpenFlags);
            if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
            if (fd < 0 && errno == ENOENT) continue;  // removed in between: create it afresh
        }
        if (fd < 0) return refused(errno);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return Opened{-1, OpenFailure::unusable, "not a regular file"};
        }
        // The umask never narrows it; a file of ours left narrower by an earlier start is mended.
        if ((created || info.st_uid == ::geteuid()) && (info.st_mode & 07777) != kLockMode) {
            (void)::fchmod(fd, kLockMode);
        }
        return Opened{fd, OpenFailure::none, {}};
    }
    return refused(ENOENT);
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

std::filesystem::path machine_lock_folder() {
    const std::string& given = service_config().sharing_lock_folder;
    return given.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(given);
}

OwnerLockPaths owner_lock_paths(const platform::Folders& folders, const std::filesystem::path& machine_folder) {
    return OwnerLockPaths{machine_folder / kLockName, folders.runtime() / kLockName};
}

std::optional<OwnerLock> try_become_owner(const OwnerLockPaths& paths, SharingClock& clock,
                                          const UnusableLockNote& note) {
    const auto start = clock.now();
    // Every way out without the lock takes the attempt's whole 10 s, so that no path makes the caller spin.
    const auto not_owner = [&]() -> std::optional<OwnerLock> {
        const auto spent = clock.now() - start;
        if (spent < kAttempt) clock.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kAttempt - spent));
        return std::nullopt;
    };
    Opened opened = open_lock_file(paths.global);
    if (opened.failure == OpenFailure::unusable) {
        if (note) note(paths.global, opened.reason);
        opened = open_lock_file(paths.local);
        if (opened.failure == OpenFailure::unusable && note) note(paths.local, opened.reason);
    }
    if (opened.fd < 0) return not_owner();
    OwnerLock lock(opened.fd);
    // flock has no time limit of its own: the attempt asks again at each step of the wait.
    while (true) {
        if (::flock(opened.fd, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno != EWOULDBLOCK && errno != EINTR) return not_owner();
        if (clock.now() - start >= kAttempt) return std::nullopt;
        clock.sleep(kAttemptStep);
    }
}

void release_owner_mutex(OwnerLock lock) {
    if (lock.fd_ >= 0) (void)::flock(lock.fd_, LOCK_UN);
}

bool write_owner_record_for(Sharing& record, std::uint64_t generation, const std::filesystem::path& path,
                            const OwnerInfo& info) {
    std::lock_guard lock(record.owner_record_lock);
    if (record.generation.load() != generation) return false;
    write_owner_file(path, info);
    return true;
}

bool take_ownership(const webshell::AppHandle& app, std::uint64_t generation) {
    Shell& shell = app.state<Shell>();
    platform::System& system = shell_system(app);
    const std::uint32_t self = system.processes().self_pid();
    const std::filesystem::path path = owner_file_path(system.folders());
    if (const auto previous = live_owner_info(path, system.processes()); previous && previous->pid != self) {
        app_log(app, "sdk: waiting for the previous owner (" + previous->app_name + ", pid " +
                         std::to_string(previous->pid) + ") to exit");
        wait_for_process_exit(system.processes(), previous->pid);
    }
    const OwnerInfo info{shell.slug, shell.display_name, self, std::nullopt, system.clock().unix_now_secs()};
    if (!write_owner_record_for(shell.sharing_record, generation, path, info)) return false;
    app_log(app, "sdk: this app now shares for the PC (owner)");
    return true;
}

}  // namespace kelvra
