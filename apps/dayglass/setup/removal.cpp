/*
 * Removes files, links and whole folders below a start folder that the caller names, working
 * through descriptors. open_place walks from the start down to the entry's folder one openat at a
 * time, never through a link. find_entry adds the entry's own status, not following a link. The
 * three public removers check type and owner on that status before unlinking through the held
 * folder descriptor. remove_contents empties a folder recursively and keeps only the first
 * failure. A missing entry, or a missing folder on the way, counts as already removed.
 */
#include "removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace dayglass::setup {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW with O_DIRECTORY makes opening a link fail instead of entering what it points at.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Error cannot_remove(const fs::path& what, const std::string& why) {
    return base::Error{"cannot remove " + what.string() + ": " + why};
}

// The folder that holds an entry, open, and the entry's name in it.
struct Place {
    base::UniqueFd folder;
    std::string name;
};

// Why `name` in the open folder `folder` could not be opened as a folder (`err`), for a removal of `what`.
base::Error not_a_folder(int folder, const std::string& name, const fs::path& path, int err, const fs::path& what) {
    // The entry is looked at again, without following links, only to word the error: a link gets
    // its own message, and any other failure gets its errno.
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return cannot_remove(what, path.string() + " is a link, which is not followed");
    return cannot_remove(what, "cannot open " + path.string() + ": " + std::strerror(err));
}

// The folder of `path` opened from `root` one folder at a time, none of them through a link; none when one of
// them is not there.
base::Result<std::optional<Place>> open_place(const fs::path& root, const fs::path& path) {
    std::vector<std::string> names;
    // Every element below root must be a real name. For example, root /h/s and path
    // /h/s/icons/a/x.png give icons, a, x.png. The path /h/s itself gives ".", and a path outside
    // root starts with "..": both are refused.
    for (const fs::path& part : path.lexically_relative(root)) names.push_back(part.string());
    const bool below = !names.empty() && std::none_of(names.begin(), names.end(), [](const std::string& name) {
        return name.empty() || name == "." || name == "..";
    });
    if (!below) return cannot_remove(path, "it is not below " + root.string());

    // The start itself is opened following links, as the install opens it; only the folders below
    // it are not.
    base::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        const int err = errno;
        if (err == ENOENT) return std::optional<Place>{};
        return cannot_remove(path, "cannot open " + root.string() + ": " + std::strerror(err));
    }
    fs::path reached = root;
    // Every name but the last is a folder to walk; the last is the entry, returned with the folder
    // that holds it. Each step's descriptor replaces the previous one, which closes it.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        reached /= names[i];
        base::UniqueFd next(::openat(folder.get(), names[i].c_str(), kFolderFlags));
        if (next.get() < 0) {
            const int err = errno;
            // A missing folder on the way means the entry is not there either, which callers take
            // as success.
            if (err == ENOENT) return std::optional<Place>{};
            return not_a_folder(folder.get(), names[i], reached, err, path);
        }
        folder = std::move(next);
    }
    return std::optional<Place>{Place{std::move(folder), names.back()}};
}

// `path` below `root`: its folder, open, and its status, not following a link; none when it (or a folder on the
// way) is not there.
struct Entry {
    Place place;
    struct stat info;
};

base::Result<std::optional<Entry>> find_entry(const fs::path& root, const fs::path& path) {
    auto place = open_place(root, path);
    if (!place) return base::Error{place.error()};
    if (!*place) return std::optional<Entry>{};
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW describes a link as itself, so callers see S_ISLNK and not the type of
    // its target.
    if (::fstatat((*place)->folder.get(), (*place)->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return std::optional<Entry>{Entry{std::move(**place), info}};
    const int err = errno;
    if (err == ENOENT) return std::optional<Entry>{};
    return cannot_remove(path, std::strerror(err));
}

base::Status unlink_entry(int folder, const std::string& name, const fs::path& path, int flags = 0) {
    if (::unlinkat(folder, name.c_str(), flags) == 0) return {};
    const int err = errno;
    // An entry that is gone by the time of the unlink is taken as removed.
    if (err == ENOENT) return {};
    return cannot_remove(path, std::strerror(err));
}

// Removes everything in the open folder `folder` (at `path`); a folder inside is opened without following a
// link, and a link is removed itself. Every entry is tried; the first failure is returned.
base::Status remove_contents(int folder, const fs::path& path) {
    std::vector<std::string> names;
    {
        // fdopendir takes ownership of the descriptor it is given, and closedir closes it. So a
        // duplicate is listed, and the caller's folder stays open.
        const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (dir == nullptr) {
            const int err = errno;
            if (listed >= 0) ::close(listed);
            return cannot_remove(path, std::strerror(err));
        }
        // All names are read before anything is removed, so removals never change the directory
        // stream while it is being read.
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    base::Status first;
    // Keeps only the first failure; later ones are dropped, but their entries are still tried.
    auto note = [&](base::Status step) {
        if (!step && first) first = std::move(step);
    };
    for (const std::string& name : names) {
        const fs::path entry = path / name;
        struct stat info {};
        // An entry that cannot be stat'ed is still unlinked, and the unlink reports its error.
        // Links and files are unlinked as themselves.
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
            note(unlink_entry(folder, name, entry));
            continue;
        }
        base::UniqueFd inner(::openat(folder, name.c_str(), kFolderFlags));
        if (inner.get() < 0) {
            note(not_a_folder(folder, name, entry, errno, entry));
            continue;
        }
        // Depth first: the inner folder is emptied, then removed. If emptying failed, the rmdir
        // fails too, and that second failure gives way to the first.
        note(remove_contents(inner.get(), entry));
        note(unlink_entry(folder, name, entry, AT_REMOVEDIR));
    }
    return first;
}

}  // namespace

base::Status remove_file_below(const fs::path& root, const fs::path& file) {
    auto entry = find_entry(root, file);
    if (!entry) return base::Error{entry.error()};
    if (!*entry) return {};
    const struct stat& info = (*entry)->info;
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode))
        return cannot_remove(file, S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a file");
    // Ownership is checked on the entry itself, so a file of another user in our folder stays.
    if (info.st_uid != ::geteuid()) return cannot_remove(file, "it belongs to another user");
    return unlink_entry((*entry)->place.folder.get(), (*entry)->place.name, file);
}

base::Status remove_link_below(const fs::path& root, const fs::path& link, const fs::path& target) {
    auto entry = find_entry(root, link);
    if (!entry) return base::Error{entry.error()};
    // Anything but a link of ours is left in place, and that is success, not an error.
    if (!*entry || !S_ISLNK((*entry)->info.st_mode) || (*entry)->info.st_uid != ::geteuid()) return {};
    const Place& place = (*entry)->place;
    std::array<char, PATH_MAX + 1> points_at{};
    // The buffer holds one byte more than PATH_MAX, so a length that fills it means the target was
    // cut off and is left alone. The comparison is on exact bytes, so /a/b and /a//b differ.
    const ssize_t length = ::readlinkat(place.folder.get(), place.name.c_str(), points_at.data(), points_at.size());
    if (length < 0 || static_cast<std::size_t>(length) >= points_at.size() ||
        std::string_view(points_at.data(), static_cast<std::size_t>(length)) != target.native()) {
        return {};
    }
    return unlink_entry(place.folder.get(), place.name, link);
}

base::Status remove_folder_below(const fs::path& root, const fs::path& folder) {
    auto entry = find_entry(root, folder);
    if (!entry) return base::Error{entry.error()};
    if (!*entry) return {};
    const struct stat& info = (*entry)->info;
    if (S_ISLNK(info.st_mode)) return cannot_remove(folder, "it is a link, which is not followed");
    if (!S_ISDIR(info.st_mode)) return cannot_remove(folder, "it is not a folder");
    if (info.st_uid != ::geteuid()) return cannot_remove(folder, "it belongs to another user");
    const Place& place = (*entry)->place;
    base::UniqueFd opened(::openat(place.folder.get(), place.name.c_str(), kFolderFlags));
    if (opened.get() < 0) return not_a_folder(place.folder.get(), place.name, folder, errno, folder);
    // The folder is removed only when emptying it fully succeeded; otherwise it stays, with
    // whatever could not go.
    if (auto emptied = remove_contents(opened.get(), folder); !emptied) return emptied;
    return unlink_entry(place.folder.get(), place.name, folder, AT_REMOVEDIR);
}

}  // namespace dayglass::setup
