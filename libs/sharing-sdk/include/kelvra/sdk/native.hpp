// The native sharing library loaded into the process (once, never unloaded) and its version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kelvra::sdk {

// The library's platform folder and file name, which also form its download path.
inline constexpr std::string_view platform_folder = "linux_amd64";
inline constexpr std::string_view library_file_name = "libcorvane.so";

// GetVersion_C of the loaded library; none when no library is loaded in this process.
std::optional<std::string> library_version();
// The folder the loaded library was loaded from; none when no library is loaded.
std::optional<std::filesystem::path> loaded_library_path();

// -1, 0 or 1: numeric comparison of dotted versions ("v2.10" > "2.9", "2.3" == "2.3.0").
int compare_versions(std::string_view a, std::string_view b);

// For the fault-injection switch: makes the loaded library end the process through its own fatal-error path
// (exit code 2, its text on standard error). Returns only when that did not happen.
enum class LibraryFatalOutcome {
    not_loaded,     // no library is loaded in this process
    no_entry_point, // the library exports no test entry point
    returned,       // the call came back
};
LibraryFatalOutcome call_library_fatal_for_tests();

}  // namespace kelvra::sdk
