// The lock under which a file that several processes read, change and write back is changed: an exclusive
// advisory lock (flock) on the lock file "<file>.lock" beside it, held from `lock_beside` until the object goes.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace base {

class FileLock {
public:
    // Waits until no other process holds the lock of `file`. The lock file is created with mode 0600; an error
    // names it ("cannot open <lock file>: <reason>").
    static Result<FileLock> lock_beside(const std::filesystem::path& file) {
        const std::filesystem::path lock_path = std::filesystem::path(file).concat(".lock");
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            return Error{"cannot open " + lock_path.string() + ": " + std::strerror(error)};
        }
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        return FileLock(fd);
    }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    UniqueFd fd_;
};

}  // namespace base
