// Locale files: parsing, the pseudo-locale generator, the consistency check and the merge of the shell's
// and the product's halves into the file the page is served.
#pragma once

#include <base/result.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace locale_tool {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kPseudo = "en-XA";

// Parses one locale file: a JSON object in UTF-8. Duplicate keys (at any depth) are refused, since the
// last one would silently win.
base::Result<Json> parse_locale(std::string_view bytes);

// The checked-in layout: two-space indentation, keys in file order, one trailing newline.
std::string serialize_locale(const Json& locale);

// The CLDR cardinal categories a language's plural objects hold, in CLDR order; none for an unknown code.
std::optional<std::vector<std::string>> plural_categories(std::string_view code);

// The placeholder names ("{name}", name of letters, digits and underscores) of a text.
std::set<std::string> placeholders(std::string_view text);

// Pseudo-locale form of one English text: lookalike letters outside placeholders, then padding.
std::string pseudo_text(std::string_view english);
// Pseudo-locale file for an English file (each plural form separately).
Json pseudo_locale(const Json& english);

// Problems of one translated half against its English half, each as "<key>: <what is wrong>".
std::vector<std::string> check_locale(std::string_view code, const Json& english, const Json& translated);

// The served file of one language: the shell's keys, then the product's. Each half may hold only keys of
// its own prefix ("shell." / "app.").
base::Result<Json> merge_locales(const Json& shell, const Json& app);

}  // namespace locale_tool
