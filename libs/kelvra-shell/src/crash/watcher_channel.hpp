// How a watched process tells its crash watchers how it ends: one line "exit <code>" or "signal <number>"
// on each watcher's channel, written from the exit path and from the fatal-signal handler, and "end <code>"
// when the application itself ends the process (its Exit, the watchdog's end). An ending after none of these
// ran no code of the application's: a crash.
#pragma once

#include <optional>
#include <string_view>

namespace kelvra::detail {

// Writes "exit <code>" to every watcher's channel.
void report_exit_to_watchers(int code);
// Writes "end <code>" to every watcher's channel.
void report_end_to_watchers(int code);

struct Ending {
    enum class Kind { exit, signal, end };
    Kind kind = Kind::exit;
    int number = 0;  // exit code or signal number
};
// The last complete record of the channel's text; none when it holds none.
std::optional<Ending> last_ending(std::string_view text);

}  // namespace kelvra::detail
