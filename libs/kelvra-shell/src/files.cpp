#include "kelvra/files.hpp"

#include "utf8.hpp"

#include "base/no_destroy.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

// The last normal component of a path, the way the path's own rules see it: trailing separators and "."
// components do not count, and a path that ends in ".." or is only a root has no file name.
struct NameSplit {
    bool has_name = false;
    std::string parent;  // everything before the name, separator included
    std::string name;
};

NameSplit split_file_name(const std::string& path) {
    std::string rest = path;
    for (;;) {
        if (rest.size() > 1 && rest.back() == '/') {
            rest.pop_back();
        } else if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "/.") == 0) {
            rest.resize(rest.size() - 2);
            if (rest.empty()) rest = "/";
        } else {
            break;
        }
    }
    const auto slash = rest.rfind('/');
    std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    return {true, slash == std::string::npos ? std::string{} : rest.substr(0, slash + 1), std::move(name)};
}

// The name without its last extension: "a.tar.gz" -> "a.tar", ".profile" -> ".profile", "a." -> "a".
std::string stem_of(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

base::Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error{os_error_text(errno)};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // some file systems refuse to sync folders; the rename itself has happened
    ::close(fd);
}

}  // namespace

std::string os_error_text(int error_number) {
    return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

FileLoad<std::string> read_file_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return FileLoad<std::string>::missing();
        return FileLoad<std::string>::unreadable(os_error_text(err));
    }
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return FileLoad<std::string>::unreadable(os_error_text(err));
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return FileLoad<std::string>::loaded(std::move(bytes));
}

namespace {

// Writes `bytes` to `tmp` (created, or truncated unless `exclusive`), flushes it and renames it over `target`.
// A write that fails removes its temporary file, so that a full disk keeps no partial copies.
base::Status write_and_replace(const fs::path& target, const fs::path& tmp, std::string_view bytes, bool exclusive) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return base::Error{os_error_text(ec.value())};
    }
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0666);
    if (fd < 0) return base::Error{os_error_text(errno)};
    const auto fail = [&tmp](int err) -> base::Status {
        ::unlink(tmp.c_str());
        return base::Error{os_error_text(err)};
    };
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return written;
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    sync_folder(parent);
    return {};
}

// One lock per temporary file name, so that two threads saving the same file (or two files that share a
// stem) never write into each other's temporary: the one place where the shell's state files are serialised.
// Names are spread over a fixed set of locks; two files that meet on one lock only wait for each other.
class TempLocks {
public:
    std::mutex& for_path(const fs::path& tmp) {
        return locks_[std::hash<std::string>{}(tmp.lexically_normal().native()) % locks_.size()];
    }

private:
    std::array<std::mutex, 16> locks_;
};

base::NoDestroy<TempLocks> temp_locks;

std::atomic<std::uint64_t> next_temp_number{0};

}  // namespace

base::Status atomic_write(const fs::path& target, std::string_view bytes) {
    const fs::path tmp = sibling_path(target, ".tmp");
    std::lock_guard lock(temp_locks->for_path(tmp));
    return write_and_replace(target, tmp, bytes, false);
}

base::Status atomic_write_private_temp(const fs::path& target, std::string_view bytes) {
    const fs::path tmp = sibling_path(target, ".tmp-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(next_temp_number.fetch_add(1)));
    return write_and_replace(target, tmp, bytes, true);
}

std::optional<PrivateTempName> parse_private_temp_name(std::string_view file_name) {
    constexpr std::string_view kMark = ".tmp-";
    const std::size_t mark = file_name.rfind(kMark);
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    const std::string_view numbers = file_name.substr(mark + kMark.size());
    const std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto all_digits = [](std::string_view text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::string_view pid = numbers.substr(0, dash);
    if (!all_digits(pid) || !all_digits(numbers.substr(dash + 1))) return std::nullopt;
    PrivateTempName out{std::string(file_name.substr(0, mark)), 0};
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), out.pid);
    if (error != std::errc{} || end != pid.data() + pid.size()) return std::nullopt;
    return out;
}

fs::path sibling_path(const fs::path& path, std::string_view suffix) {
    const NameSplit split = split_file_name(path.native());
    if (!split.has_name) return path / (std::string("settings") + std::string(suffix));
    return fs::path(split.parent + detail::utf8_lossy(stem_of(split.name)) + std::string(suffix));
}

std::string_view strip_bom(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return bytes;
}

std::string file_name_text(const fs::path& path) {
    const NameSplit split = split_file_name(path.native());
    return split.has_name ? detail::utf8_lossy(split.name) : std::string{};
}

}  // namespace kelvra
