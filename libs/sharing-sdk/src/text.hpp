// Small text helpers of the SDK: lossy UTF-8, character counts, trimming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvra::sdk {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// The first `count` characters of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count);
// Without leading and trailing white space (ASCII).
std::string_view trim(std::string_view text);

}  // namespace kelvra::sdk
