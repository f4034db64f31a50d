// Parsing of JSON state files into nlohmann values, with the nesting limit and the duplicate-key rule
// each file needs. Never throws.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace kelvra::detail {

enum class DuplicateKeys { KeepLast, Refuse };

// Deeper documents are refused: copying and writing JSON values recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one complete JSON text; only whitespace may follow the value.
base::Result<nlohmann::json> parse_json_text(std::string_view text, DuplicateKeys duplicates);

// Pretty-printed with two-space indentation, no trailing newline; invalid UTF-8 in texts is replaced.
template <class Json>
std::string to_pretty_json(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelvra::detail
