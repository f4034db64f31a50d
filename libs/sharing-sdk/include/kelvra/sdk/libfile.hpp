// The library's files: the shape and publisher checks, the last-known-good copy, atomic saves, the download
// with its daily budget.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kelvra::sdk {

// dir/native_libs_v2/linux_amd64
std::filesystem::path library_folder(const std::filesystem::path& dir);
// "<path>.minisig": the detached signature kept beside every copy of the library.
std::filesystem::path signature_path(const std::filesystem::path& library);

// Refuses text pages, sizes outside 1 MiB..200 MiB, anything but an x86-64 ELF, and bytes without a valid
// signature by the configured publisher key. signature_text is the .minisig file's text.
base::Status validate_library_bytes(std::span<const std::uint8_t> bytes, std::string_view signature_text);
// The same for a file and its signature beside it; refuses an oversized file without reading it.
base::Status check_library_file(const std::filesystem::path& path);
// SHA-256 of a library's bytes.
using LibraryDigest = std::array<std::uint8_t, 32>;
LibraryDigest library_digest(std::span<const std::uint8_t> bytes);

// Copies the library (and its signature) to "<library>.good" unless the copy already holds the same bytes.
base::Status save_good_copy(const std::filesystem::path& library);
// The same only while the library file holds the bytes with the digest `loaded` (those this process loaded),
// so that bytes that never loaded never become the good copy.
base::Status save_good_copy(const std::filesystem::path& library, const LibraryDigest& loaded);
// Puts a good copy that passes the checks back in place; deletes one that fails.
bool restore_good_copy(const std::filesystem::path& library);
// Writes "<path>.part", flushes it and renames it over the path.
base::Status save_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// Downloads <base>/<platform>/<file> (and its signature) over the candidate URLs into the destination, within
// the budget of 3 downloads per 24 h kept in download-log.json beside it. The budget is checked and the download
// logged in one step under the log's lock; a download that brings no body is taken off the log again.
base::Status download_library(std::string_view platform, std::string_view file,
                              const std::filesystem::path& destination);

// The two steps download_library takes on the download log (download-log.json), each under the log's lock file.
// reserve_download checks the budget and, while a download is left, takes it by logging now: the time logged, or
// the refusal. withdraw_download takes the download logged at `reserved` off the log again (failures are ignored).
base::Result<std::uint64_t> reserve_download(const std::filesystem::path& log);
void withdraw_download(const std::filesystem::path& log, std::uint64_t reserved);
// The times of download-log.json that lie within 24 h before now; empty for a missing or malformed log.
std::vector<std::uint64_t> read_download_log(std::string_view text, std::uint64_t now);
// "dynamicBindingVersion" of version.json, trimmed; empty when missing.
std::string read_remote_version(std::string_view text);

}  // namespace kelvra::sdk
