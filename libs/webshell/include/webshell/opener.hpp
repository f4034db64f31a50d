// Opening addresses and files with the user's default applications.
//
// Both calls hand the target to the desktop's default handler for its scheme or file type (GIO), which starts
// the handler with an argument vector: nothing passes through a shell. They may start a process or make a
// D-Bus call, so call them from a worker thread, never from the event loop.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace webshell {

// Opens an absolute address ("https://...", "mailto:...", any scheme with a registered handler).
// Errors: not an address with a scheme, control characters in it, no handler, the handler failed to start.
base::Status open_url(std::string_view url);

// Opens a file with its default application, or a folder in the file manager. A relative path is taken
// from the current working folder. Errors: the path does not exist, no handler, the handler failed to start.
base::Status open_path(const std::filesystem::path& path);

}  // namespace webshell
