// The day file: one local day's record as pretty-printed JSON, its writer and its tolerant reader.
#pragma once

#include "dayglass/day.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dayglass {

// The file text, byte for byte: two-space indentation, "apps" in key order, then the 24 "hours".
std::string format_day_file(const Day& day);

// The record in `bytes` (a leading byte-order mark skipped), or none when the text is not a valid day file.
std::optional<Day> parse_day_file(std::string_view bytes);

// A day file as read: its record, and why the file could not be used when it exists but is unreadable or
// invalid (its record is then the empty Day). A missing file is simply empty.
struct DayFileRead {
    Day day;
    std::optional<std::string> problem;
};
DayFileRead read_day_file_checked(const std::filesystem::path& path);

// Reads and parses the file at `path`; a missing, unreadable or invalid file gives the empty Day.
Day read_day_file(const std::filesystem::path& path);

}  // namespace dayglass
