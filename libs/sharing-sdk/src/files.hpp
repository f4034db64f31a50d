// File reading for the SDK, with the error texts of the I/O layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kelvra::sdk {

base::Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);
// Everything an open descriptor still gives, at most `limit` bytes.
base::Result<std::vector<std::uint8_t>> read_descriptor(int fd, std::size_t limit);
base::Result<std::string> read_file_text(const std::filesystem::path& path);
// Creates the folder and its missing parents with mode 0700, whatever the umask (the user's own SDK files:
// the library, its signature, its data). Existing folders are left as they are.
base::Status create_private_folders(const std::filesystem::path& folder);
// Deletes the file; a missing file is fine, other errors are ignored.
void remove_quietly(const std::filesystem::path& path);
std::uint64_t unix_now();

}  // namespace kelvra::sdk
