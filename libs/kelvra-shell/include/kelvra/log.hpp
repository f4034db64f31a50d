// The shell's logs: app.log (one line per message), the rotating crash and hang logs, and stderr.log.
// Logging never reports an error: a line that cannot be written is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace webshell {
class AppHandle;
}

namespace kelvra {

inline constexpr std::uintmax_t kAppLogLimit = 262'144;        // app.log -> app.old.log above this
inline constexpr std::uintmax_t kRotatingLogLimit = 524'288;   // crash.log, hang.log -> *.old.log
inline constexpr std::uintmax_t kStderrLogLimit = 1'048'576;   // stderr.log -> stderr.old.log, at start only

// Appends "<unix seconds> <message>\n" to app.log in the shell's data folder. Dropped while the shell's
// state is not registered yet.
void app_log(const webshell::AppHandle& app, std::string_view message);

// The same line appended to app.log in `data_dir` (rotating it first when it is over its limit). Control
// characters of the message, line ends included, are written as escapes (\n, \x1b, \u0085), so that no text
// from outside can end the line or forge another.
void append_app_log(const std::filesystem::path& data_dir, std::string_view message);

// Appends bytes (the caller's line endings) to `file_name` in data_folder() and flushes them to disk;
// rotates the file first when it is over its limit.
void append_log_rotating(std::string_view file_name, std::string_view bytes);

// Points standard error and standard output at stderr.log in data_folder() for the rest of the process,
// moving an oversized one to stderr.old.log first. When stderr.log cannot be opened nothing changes.
void redirect_stderr();

}  // namespace kelvra
