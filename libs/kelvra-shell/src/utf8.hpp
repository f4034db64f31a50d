// UTF-8 checks and repair for text that comes from file names and files.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::detail {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelvra::detail
