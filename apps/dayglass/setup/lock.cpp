#include "lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace dayglass::setup {

base::Result<SetupLock> SetupLock::acquire(const std::filesystem::path& file, std::chrono::milliseconds limit,
                                           const std::function<void()>& waiting) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Error{"cannot open " + file.string() + ": " + std::strerror(errno)};
    // flock has no time limit of its own; a held lock is tried again four times a second, which costs nothing
    // next to the wait itself and ends as soon as the other run does.
    constexpr std::chrono::milliseconds kRetry{250};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool told = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            if (err != EWOULDBLOCK) return base::Error{"cannot lock " + file.string() + ": " + std::strerror(err)};
            return base::Error{"another Dayglass installer or uninstall program has been running for more than " +
                               std::to_string(limit.count() / 1000) + " s (it holds " + file.string() +
                               "); try again once it has finished"};
        }
        if (!told && waiting) waiting();
        told = true;
        std::this_thread::sleep_for(kRetry);
    }
    return SetupLock(fd);
}

SetupLock::~SetupLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace dayglass::setup
