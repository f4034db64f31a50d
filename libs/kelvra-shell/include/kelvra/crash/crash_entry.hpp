// Reading crash.log and hang.log back: the newest entry of a log's tail as the five texts analytics reports,
// and the numbers a hang line carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

struct CrashEntry {
    std::string kind;     // "panic", "unexpected_exit", "hang" or "other"
    std::string where;    // the header line between the version marker and the message, at most 200 characters
    std::string message;  // the header line after its first ": ", quoted runs shortened, at most 160 characters
    std::string action;   // the entry's second line (the note), at most 60 characters
    std::string stack;    // up to 8 frame lines, trimmed, joined with " | "
};

// The last entry of the tail of a log (valid UTF-8; entries end with a "---" line).
CrashEntry parse_crash_entry(std::string_view tail);

// The last entry's text as parse_crash_entry finds it, before trimming: trailing white space and every
// trailing "---" removed, then the text after the last "\n---\n" (all of it when there is none).
std::string_view last_crash_entry(std::string_view tail);

// The unsigned decimal number that follows the first `marker` in `line` (leading white space skipped, one
// "+" allowed, ending at white space); none when the marker is missing or the token is not such a number.
std::optional<std::uint64_t> number_after(std::string_view line, std::string_view marker);

}  // namespace kelvra
