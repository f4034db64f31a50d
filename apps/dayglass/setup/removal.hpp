// Removal of what an install put in place, by the uninstall program and by an install that replaces an earlier
// one (an icon the new release dropped), below a folder the caller names as the start (the folder the install
// writes into: ~/.local/lib, ~/.local/bin, the desktop entries' folder, the icon theme). The start is opened as
// the install opens it, through the user's own links above it; every folder from there down is opened without
// following a link, so that a link in place of one of them never takes a removal elsewhere, and only a file of
// this user where the path says is removed.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace dayglass::setup {

// Removes `file`, a regular file or symbolic link of this user below `root`. Nothing there (or no folder on the
// way) is success; a link on the way, or anything else in the file's place, is an error that says so.
base::Status remove_file_below(const std::filesystem::path& root, const std::filesystem::path& file);

// Removes `link`, below `root`, when it is a symbolic link of this user that points at `target`; anything else
// there stays, and that is success.
base::Status remove_link_below(const std::filesystem::path& root, const std::filesystem::path& link,
                               const std::filesystem::path& target);

// Removes the folder `folder` of this user below `root` with everything in it, never following a link inside
// it. Nothing there is success; a link in its place or on the way is an error that says so, and stays.
base::Status remove_folder_below(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace dayglass::setup
