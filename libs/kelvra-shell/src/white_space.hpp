// Trimming of leading and trailing white space: ASCII white space and Unicode's other space characters.
#pragma once

#include <array>
#include <string_view>

namespace kelvra::detail {

inline constexpr std::array<std::string_view, 8> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// The length of the white space that `text` begins with (one character), 0 when it begins otherwise.
inline std::size_t leading_space_length(std::string_view text) {
    if (text.empty()) return 0;
    const char c = text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // U+2000..U+200A are the typographic spaces.
    if (text.size() >= 3 && text.substr(0, 2) == "\xe2\x80" && static_cast<unsigned char>(text[2]) <= 0x8a) return 3;
    for (std::string_view space : kWideSpaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

inline std::size_t trailing_space_length(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const std::string_view tail = text.substr(text.size() - length);
        if (leading_space_length(tail) == length) return length;
    }
    return 0;
}

inline std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
    return text;
}

inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace kelvra::detail
