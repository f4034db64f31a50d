/*
 * Replaces files so that a reader sees either the old file or the new one: the content goes to a
 * hidden sibling named after the target and the process id, is flushed with fsync, then renamed
 * over the target, and a failed step removes the temporary. Folders are switched with renameat2,
 * falling back to plain renames where the file system lacks the flags. Leftover cleanup scans two
 * folders for mktemp-style names owned by this user, and the manifest is a NUL-separated list of
 * absolute paths written through the same atomic path.
 */
#include "files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

namespace dayglass::setup {

namespace fs = std::filesystem;

namespace {

// Takes the error number as a parameter because callers save errno before close or remove calls
// that may change it.
base::Error errno_error(const std::string& what, int err) { return base::Error{what + ": " + std::strerror(err)}; }

// create_directories also succeeds when the folder already exists, so only a real failure becomes
// an error.
base::Status make_parent(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return base::Error{"cannot create " + file.parent_path().string() + ": " + ec.message()};
    return {};
}

// A name beside `file` for its replacement while it is written.
fs::path temporary_sibling(const fs::path& file) {
    // For ~/.local/bin/dayglass in process 4242 this gives ~/.local/bin/.dayglass.new-4242;
    // staying in the same folder keeps the later rename on one file system, and the pid keeps
    // concurrent runs apart.
    return file.parent_path() / ("." + file.filename().string() + ".new-" + std::to_string(getpid()));
}

base::Status rename_over(const fs::path& from, const fs::path& to) {
    // rename replaces `to` in one step; on failure the temporary is removed so it does not linger,
    // and errno is kept first because remove may overwrite it.
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    std::error_code ignored;
    fs::remove(from, ignored);
    return errno_error("cannot replace " + to.string(), err);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // An interrupted write is retried, and a write of zero bytes counts as failure so the loop
        // cannot spin forever; partial writes advance the view and continue.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `bytes` into a new file of that mode and makes it durable.
base::Status write_new_file(const fs::path& file, std::string_view bytes, mode_t mode) {
    // O_TRUNC overwrites a stale temporary left by an earlier run with the same pid; the mode is
    // still reduced by the umask.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errno_error("cannot write " + file.string(), errno);
    // fsync before the rename, so a crash after it cannot leave the target name on an unflushed
    // file; errno is read before close can change it.
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (written) return {};
    std::error_code ignored;
    fs::remove(file, ignored);
    return errno_error("cannot write " + file.string(), err);
}

}  // namespace

base::Result<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::Error{"cannot read " + file.string()};
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only badbit counts as a read failure; reaching the end of the file is normal.
    if (in.bad()) return base::Error{"cannot read " + file.string()};
    return bytes;
}

base::Status write_file_atomic(const fs::path& file, std::string_view bytes) {
    if (auto made = make_parent(file); !made) return made;
    const fs::path tmp = temporary_sibling(file);
    // The fixed mode 0644 means any earlier permissions of `file` are not carried over.
    if (auto written = write_new_file(tmp, bytes, 0644); !written) return written;
    return rename_over(tmp, file);
}

base::Status copy_file_atomic(const fs::path& from, const fs::path& to) {
    auto bytes = read_file(from);
    if (!bytes) return base::Error{bytes.error()};
    struct stat info {};
    // Keeps the source's permission bits, so an executable at 0755 stays executable; when stat
    // fails the copy gets 0644.
    const mode_t mode = ::stat(from.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0644;
    if (auto made = make_parent(to); !made) return made;
    const fs::path tmp = temporary_sibling(to);
    if (auto written = write_new_file(tmp, *bytes, mode); !written) return written;
    return rename_over(tmp, to);
}

base::Status replace_symlink(const fs::path& target, const fs::path& link) {
    if (auto made = make_parent(link); !made) return made;
    const fs::path tmp = temporary_sibling(link);
    std::error_code ec;
    // create_symlink fails when the name exists, so a stale temporary link from an earlier run is
    // removed first, ignoring errors.
    fs::remove(tmp, ec);
    fs::create_symlink(target, tmp, ec);
    if (ec) return base::Error{"cannot create the link " + link.string() + ": " + ec.message()};
    return rename_over(tmp, link);
}

base::Result<bool> switch_folder(const fs::path& staged, const fs::path& target) {
    if (auto made = make_parent(target); !made) return base::Error{made.error()};
    // A folder that is not there yet is simply moved in.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return false;
    // EEXIST means the target exists; EINVAL and ENOSYS mean the flag is unsupported, so the
    // exchange is tried next. Any other error stops here.
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) {
        return errno_error("cannot move " + staged.string() + " to " + target.string(), errno);
    }
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return true;
    // ENOENT falls through too: a target that is missing here is handled by the fallback, where
    // had_old is false.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) {
        return errno_error("cannot exchange " + staged.string() + " and " + target.string(), errno);
    }
    // A file system without the exchange: the old folder moves aside, then the new one takes its place; should
    // that fail, the old one goes back.
    std::error_code ec;
    // symlink_status makes a dangling link at the target count as present, so it is moved aside
    // rather than replaced.
    const bool had_old = fs::exists(fs::symlink_status(target, ec));
    // For a staged folder ".dayglass-setup.Ab12Cd" this gives ".dayglass-setup.Ab12Cd.old", the
    // name remove_leftovers accepts for leftovers of this fallback.
    const fs::path aside = fs::path(staged).concat(".old");
    if (had_old && ::rename(target.c_str(), aside.c_str()) != 0) {
        return errno_error("cannot move " + target.string() + " aside", errno);
    }
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        const int err = errno;
        // Puts the old folder back so the target is not left empty; the result of that rename is
        // ignored.
        if (had_old) (void)::rename(aside.c_str(), target.c_str());
        return errno_error("cannot move " + staged.string() + " to " + target.string(), err);
    }
    // Moving the old folder to `staged` gives the same outcome as the exchange, so callers find it
    // there on either path.
    if (had_old && ::rename(aside.c_str(), staged.c_str()) != 0) {
        return errno_error("cannot move the old " + target.string() + " out of the way", errno);
    }
    return had_old;
}

base::Status remove_file(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return base::Error{"cannot remove " + file.string() + ": " + ec.message()};
    return {};
}

namespace {

// `name` is `prefix` followed by the six letters and digits that mktemp puts in place of XXXXXX, and then
// `suffix` when one is given.
bool mktemp_name(std::string_view name, std::string_view prefix, std::string_view suffix = {}) {
    // With prefix ".dayglass-setup." (16 characters) a match is exactly 22 characters long, or 26
    // with the ".old" suffix.
    constexpr std::size_t kRandom = 6;
    if (name.size() != prefix.size() + kRandom + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view random = name.substr(prefix.size(), kRandom);
    return std::all_of(random.begin(), random.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Removes the entries of `folder` that `ours` accepts by name and lstat; an unreadable folder has none.
void remove_matching(const fs::path& folder, const std::function<bool(const std::string&, const struct stat&)>& ours,
                     const fs::path& keep, std::vector<std::string>& failed) {
    std::error_code ec;
    // An error opening or advancing the iterator ends the scan quietly, so an unreadable folder
    // contributes no entries and no failures.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        struct stat info {};
        // lstat judges a link itself rather than its target, and entries owned by another user are
        // never touched.
        if (entry == keep || ::lstat(entry.c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
        if (!ours(entry.filename().string(), info)) continue;
        std::error_code removed;
        fs::remove_all(entry, removed);  // never follows a link inside
        if (removed) failed.push_back("cannot remove " + entry.string() + ": " + removed.message());
    }
}

}  // namespace

std::vector<std::string> remove_leftovers(const fs::path& lib_folder, const fs::path& temp_folder,
                                          const fs::path& keep) {
    std::vector<std::string> failed;
    // In the lib folder only directories match; in the temporary folder, below, only regular
    // files.
    remove_matching(lib_folder, [](const std::string& name, const struct stat& info) {
        return S_ISDIR(info.st_mode) &&
               (mktemp_name(name, ".dayglass-setup.") || mktemp_name(name, ".dayglass-setup.", ".old"));
    }, keep, failed);
    remove_matching(temp_folder, [](const std::string& name, const struct stat& info) {
        return S_ISREG(info.st_mode) && mktemp_name(name, "dayglass-setup.");
    }, keep, failed);
    return failed;
}

// NUL separates the entries because it is the one byte a path cannot contain; newlines and spaces
// survive.
base::Status write_manifest(const fs::path& file, const std::vector<fs::path>& paths) {
    std::string bytes;
    for (const fs::path& path : paths) {
        bytes += path.string();
        bytes += '\0';
    }
    // An empty list writes an empty file, which read_manifest then reports as damaged.
    return write_file_atomic(file, bytes);
}

base::Result<std::vector<fs::path>> read_manifest(const fs::path& file) {
    auto bytes = read_file(file);
    if (!bytes) return base::Error{bytes.error()};
    // An install lists at least the link and the desktop entry, each an absolute path ended by a NUL byte.
    auto damaged = [&](const std::string& why) { return base::Error{file.string() + " is damaged: " + why}; };
    if (bytes->empty()) return damaged("it is empty");
    if (bytes->back() != '\0') return damaged("its last entry is cut off");
    std::vector<fs::path> paths;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        // The last byte is known to be NUL, so find always succeeds here. For "/a\0/b\0" this
        // yields /a then /b; an empty entry ("\0") gives a relative path and is reported as
        // damaged.
        const std::size_t end = rest.find('\0');
        fs::path path(std::string(rest.substr(0, end)));
        if (!path.is_absolute()) return damaged("an entry is not an absolute path");
        paths.push_back(std::move(path));
        rest.remove_prefix(end + 1);
    }
    return paths;
}

}  // namespace dayglass::setup
