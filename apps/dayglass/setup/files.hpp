// File operations of the installer and the uninstaller: every replacement is atomic (a sibling temporary
// file renamed over the old one), so an interrupted run leaves either the old file or the new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dayglass::setup {

// Writes `bytes` to `file` (creating its folder), replacing it atomically.
base::Status write_file_atomic(const std::filesystem::path& file, std::string_view bytes);

// Copies `from` to `to` (creating its folder), replacing it atomically.
base::Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `link` a symbolic link to `target` (creating its folder), replacing whatever file or link is there.
base::Status replace_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// The whole content of a file.
base::Result<std::string> read_file(const std::filesystem::path& file);

// Puts the folder `staged` in place of `target` in one step. When `target` existed, the two are exchanged,
// so the old folder is then found at `staged`; returns whether there was an old folder. Both must be on one
// file system.
base::Result<bool> switch_folder(const std::filesystem::path& staged, const std::filesystem::path& target);

// Removes a file or symbolic link; a missing one is success.
base::Status remove_file(const std::filesystem::path& file);

// Removes what interrupted installs left behind: their unpacked copies beside the program folder
// (".dayglass-setup.XXXXXX", and the same with ".old" from a file system without the folder exchange) and their
// archives in the temporary folder ("dayglass-setup.XXXXXX"). Only entries of exactly those names, of the right
// kind and owned by this user are touched, never `keep` (the running install's own copy). Call it holding the
// setup lock, so that no install is using one. Gives one line per entry that could not be removed.
std::vector<std::string> remove_leftovers(const std::filesystem::path& lib_folder,
                                          const std::filesystem::path& temp_folder,
                                          const std::filesystem::path& keep = {});

// The install's list of paths outside the program folder (Layout::manifest): written with each path followed
// by a NUL byte, so that any path survives; reading gives an error when the file cannot be read or is not such
// a list (empty, cut off, or with an entry that is not an absolute path).
base::Status write_manifest(const std::filesystem::path& file, const std::vector<std::filesystem::path>& paths);
base::Result<std::vector<std::filesystem::path>> read_manifest(const std::filesystem::path& file);

}  // namespace dayglass::setup
