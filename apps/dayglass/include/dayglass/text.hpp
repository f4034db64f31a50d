// Text helpers shared by the tracker and the day store: UTF-8 repair and the full Unicode lower-case mapping.
#pragma once

#include <string>
#include <string_view>

namespace dayglass {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (maximal subparts, as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-case mapping (not ASCII-only, context rules such as the final sigma included).
// Ill-formed input is repaired with utf8_lossy first.
std::string unicode_lower(std::string_view text);

// Number of Unicode scalar values in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first `count` Unicode scalar values of well-formed UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count);

}  // namespace dayglass

namespace dayglass {

// The text without Unicode white space (the White_Space property) at either end.
std::string trim_unicode_space(std::string_view text);

// Well-formed UTF-8 text without its control characters (general category Cc: U+0000-U+001F, U+007F-U+009F).
std::string without_control_characters(std::string_view text);

}  // namespace dayglass
