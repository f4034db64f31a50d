// The installed desktop entry: the shipped entry with its Exec key naming the installed program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dayglass::setup {

// `program` as one argument of a desktop entry's Exec key: in double quotes, with the characters that the
// Desktop Entry Specification reserves inside quotes escaped, then written as a string value (backslashes
// doubled) and with "%" doubled; a line feed, tab or carriage return is written as the string value's
// escape for it ("\n", "\t", "\r").
std::string exec_argument(const std::filesystem::path& program);

// The shipped entry with every "Exec=" line replaced by one that starts `program`; an error when the
// entry has no such line.
base::Result<std::string> installed_desktop_entry(std::string_view shipped, const std::filesystem::path& program);

}  // namespace dayglass::setup
