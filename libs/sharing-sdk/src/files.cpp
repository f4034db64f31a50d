/*
 * Small POSIX file helpers for the SDK. They cover whole-file and descriptor reads that report
 * strerror texts, private folder creation, quiet removal and the current Unix time in seconds.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace kelvra::sdk {

base::Result<std::vector<std::uint8_t>> read_descriptor(int fd, std::size_t limit) {
    std::vector<std::uint8_t> bytes;
    struct stat info{};
    // The size only reserves capacity, capped at the limit. Reading goes on until end of file or
    // the limit, so a file that grows or reports size 0 is still read whole.
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), limit));
    }
    std::uint8_t buffer[1 << 16];
    while (bytes.size() < limit) {
        // Each read asks for no more than the room left, so the result never exceeds the limit.
        // Interrupted reads are retried.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error{std::string(std::strerror(errno))};
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

base::Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error{std::string(std::strerror(errno))};
    // No limit here; the descriptor is closed whatever the read gave.
    auto bytes = read_descriptor(fd, std::numeric_limits<std::size_t>::max());
    ::close(fd);
    return bytes;
}

base::Status create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path at;
    for (const auto& part : folder) {
        at /= part;
        // Each prefix of the path is created in turn. After a successful mkdir, chmod sets 0700,
        // because mkdir's mode is reduced by the umask. An existing folder gives EEXIST and is
        // left as it is.
        if (::mkdir(at.c_str(), 0700) == 0) {
            if (::chmod(at.c_str(), 0700) != 0) return base::Error{std::string(std::strerror(errno))};
            continue;
        }
        if (errno != EEXIST) return base::Error{std::string(std::strerror(errno))};
    }
    std::error_code error;
    // EEXIST also comes from a file at the path, so this final check turns that case into
    // ENOTDIR's text.
    if (!std::filesystem::is_directory(folder, error)) return base::Error{std::strerror(ENOTDIR)};
    return {};
}

base::Result<std::string> read_file_text(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes.ok()) return base::Error{bytes.error()};
    return std::string(bytes->begin(), bytes->end());
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::uint64_t unix_now() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock before the epoch gives 0.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace kelvra::sdk
