/*
 * Keeps a backup copy of a state file current and moves an unreadable state file aside under a
 * timestamped ".corrupt-" name. It returns a message naming both the original file and the kept
 * file.
 */
#include "kelvra/state_file.hpp"

#include "kelvra/clock.hpp"

#include <cstdio>

namespace kelvra::detail {

void refresh_backup(const std::filesystem::path& path, const std::filesystem::path& backup) {
    const FileLoad<std::string> file = read_file_bytes(path);
    // A missing or unreadable source leaves any existing backup untouched.
    if (!file.is_loaded()) return;
    const FileLoad<std::string> copy = read_file_bytes(backup);
    // Identical content skips the write, so an unchanged file does not rewrite its backup.
    if (copy.is_loaded() && copy.value == file.value) return;
    (void)atomic_write(backup, file.value);
}

std::string set_aside_unreadable(const std::filesystem::path& path, const std::string& reader_error) {
    const std::filesystem::path aside =
        sibling_path(path, ".corrupt-" + std::to_string(unix_now_secs()) + ".json");
    (void)std::rename(path.c_str(), aside.c_str());
    return file_name_text(path) + " was unreadable (" + reader_error + "); kept as " + file_name_text(aside);
}

}  // namespace kelvra::detail
