// The process's native library record and the calls into it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "kelvra/sdk/libfile.hpp"

namespace kelvra::sdk {

struct NativeLibrary {
    using TextFn = char* (*)();
    std::filesystem::path path;
    std::optional<LibraryDigest> digest;  // of the bytes loaded, when they were read for the checks
    char* (*StartGoServer_C)(int) = nullptr;
    TextFn StopGoServer_C = nullptr;
    TextFn GetVersion_C = nullptr;
    void (*FreeCString_C)(char*) = nullptr;
    void* module = nullptr;
    TextFn GetDeviceId_C = nullptr;
    void (*SetStorageDir_C)(const char*) = nullptr;
    void (*SetLogFile_C)(const char*) = nullptr;
};

// The process's library, loading it from `path` unless one is loaded already (whatever its path).
base::Result<const NativeLibrary*> load_native_library(const std::filesystem::path& path);
// The same from an open descriptor of the file at `path` whose bytes have the digest (loaded through
// /proc/self/fd), so that exactly the bytes read through it are loaded, whatever happens to the path meanwhile
// and whatever earlier loads of this process left in memory.
base::Result<const NativeLibrary*> load_native_library(const std::filesystem::path& path, int fd,
                                                       const LibraryDigest& digest);
// The process's library, or else the file at `path` loaded only when the bytes read from one descriptor pass
// the shape and publisher checks (validate_library_bytes with the signature beside it), from that descriptor.
base::Result<const NativeLibrary*> load_checked_library(const std::filesystem::path& path);
// The loaded library, or null.
const NativeLibrary* native_library();
// Copies the library's text and hands the pointer back to FreeCString_C; none for null.
std::optional<std::string> take_native_string(const NativeLibrary& library, char* text);

}  // namespace kelvra::sdk
