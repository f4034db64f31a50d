// UTF-8 scanning shared by the parts that count or check text.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::detail {

// Length of the well-formed UTF-8 sequence that starts at text[i]; 0 when none does (a stray or overlong
// byte, a surrogate, a code point past U+10FFFF or a truncated sequence).
std::size_t utf8_sequence(std::string_view text, std::size_t i);

bool valid_utf8(std::string_view text);

}  // namespace platform::detail
