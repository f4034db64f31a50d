// File reading for the SDK, with the error texts of the I/O layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kelvra::sdk {

base::Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);
base::Result<std::string> read_file_text(const std::filesystem::path& path);
// Deletes the file; a missing file is fine, other errors are ignored.
void remove_quietly(const std::filesystem::path& path);
std::uint64_t unix_now();

}  // namespace kelvra::sdk
