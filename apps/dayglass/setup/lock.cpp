#include "lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dayglass::setup {

base::Result<SetupLock> SetupLock::acquire(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Error{"cannot open " + file.string() + ": " + std::strerror(errno)};
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return base::Error{"cannot lock " + file.string() + ": " + std::strerror(err)};
    }
    return SetupLock(fd);
}

SetupLock::~SetupLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace dayglass::setup
