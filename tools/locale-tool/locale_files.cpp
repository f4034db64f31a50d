/*
 * Reads, checks, generates and merges JSON locale files whose values are texts, or objects of
 * plural forms keyed by category. parse_locale accepts only a JSON object with no key repeated
 * inside any one object. check_locale compares a translation with the English file, key by key:
 * each text must keep English's "{name}" placeholders, and each plural object must list the
 * language's categories in order. pseudo_locale builds a padded, accented copy of English with its
 * placeholders kept. merge_locales joins a "shell." file and an "app." file into one object.
 * placeholder_length is the one rule for what a placeholder is, shared by the checks, the
 * extraction and the pseudo text.
 */
#include "locale_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace locale_tool {
namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the placeholder starting at text[pos] (which must be "{"), or 0 when none starts there.
size_t placeholder_length(std::string_view text, size_t pos) {
    size_t end = pos + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end == pos + 1 || end >= text.size() || text[end] != '}') return 0;
    return end - pos + 1;
}

size_t utf8_sequence_length(unsigned char lead) {
    // The high bits of the lead byte give the sequence length: 0xC3 gives 2, 0xE2 gives 3.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;  // stray continuation byte: copied on its own
}

std::string_view lookalike(char c) {
    static constexpr std::array<std::pair<char, std::string_view>, 41> table{{
        {'A', "Á"}, {'B', "Ɓ"}, {'C', "Ç"}, {'D', "Đ"}, {'E', "É"}, {'G', "Ĝ"}, {'H', "Ĥ"}, {'I', "Í"},
        {'K', "Ķ"}, {'L', "Ļ"}, {'N', "Ñ"}, {'O', "Ó"}, {'P', "Þ"}, {'R', "Ŕ"}, {'S', "Š"}, {'T', "Ţ"},
        {'U', "Ú"}, {'W', "Ŵ"}, {'Y', "Ý"}, {'a', "á"}, {'b', "ƀ"}, {'c', "ç"}, {'d', "đ"}, {'e', "é"},
        {'f', "ƒ"}, {'g', "ĝ"}, {'h', "ĥ"}, {'i', "í"}, {'k', "ķ"}, {'l', "ļ"}, {'m', "ɱ"}, {'n', "ñ"},
        {'o', "ó"}, {'p', "þ"}, {'r', "ŕ"}, {'s', "š"}, {'t', "ţ"}, {'u', "ú"}, {'w', "ŵ"}, {'y', "ý"},
        {'z', "ž"},
    }};
    // A letter without an entry, and any other byte, gives an empty view, which pseudo_text takes
    // as "keep the original".
    for (const auto& [from, to] : table) {
        if (from == c) return to;
    }
    return {};
}

std::string join_names(const std::set<std::string>& names) {
    // The set's order makes the list sorted, for example "{count}, {name}".
    if (names.empty()) return "none";
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += "{" + name + "}";
    }
    return out;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A "{" or "}" that is not part of a placeholder would be shown to the user as written.
bool has_stray_brace(std::string_view text) {
    // "{a}}" is flagged at its last "}", "{ x }" at its "{".
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            const size_t len = placeholder_length(text, i);
            if (len == 0) return true;
            // Jumps past the whole placeholder, so its own "}" is not taken as stray.
            i += len - 1;
        } else if (text[i] == '}') {
            return true;
        }
    }
    return false;
}

void check_text(const std::string& where, const Json& value, const std::set<std::string>& expected,
                bool count_optional, std::vector<std::string>& problems) {
    if (!value.is_string()) {
        problems.push_back(where + ": must be a text");
        return;
    }
    const auto& text = value.get_ref<const std::string&>();
    // The checks do not stop at the first problem, so one text may add several.
    if (is_blank(text)) problems.push_back(where + ": empty text");
    if (has_stray_brace(text)) problems.push_back(where + ": a brace outside a placeholder");
    auto found = placeholders(text);
    auto wanted = expected;
    // When a form leaves out {count} it is not wanted; a form that uses {count} is still compared
    // with English's full set.
    if (count_optional && !found.contains("count")) wanted.erase("count");
    if (found != wanted) {
        // The message shows English's full set, not the one adjusted for an optional count.
        problems.push_back(where + ": placeholders " + join_names(found) + ", English has " + join_names(expected));
    }
}

}  // namespace

base::Result<Json> parse_locale(std::string_view bytes) {
    // A stack with one key set per open object, so the same key in two different objects is not a
    // duplicate.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    Json::parser_callback_t on_event = [&](int /*depth*/, nlohmann::json::parse_event_t event, Json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            open_objects.emplace_back();
        } else if (event == Event::object_end) {
            open_objects.pop_back();
        } else if (event == Event::key && !open_objects.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            // Only the first duplicate is kept for the message.
            if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
        }
        // Returning true keeps every parsed value.
        return true;
    };
    // With exceptions off, invalid input gives a discarded value instead of throwing.
    Json doc = Json::parse(bytes.begin(), bytes.end(), on_event, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return base::Error{"not valid JSON in UTF-8"};
    if (!doc.is_object()) return base::Error{"not a JSON object"};
    // Checked after validity, so broken JSON reports as broken rather than as a duplicate.
    if (!duplicate.empty()) return base::Error{"duplicate key \"" + duplicate + "\""};
    return doc;
}

std::string serialize_locale(const Json& locale) {
    // Two-space indent and a final newline.
    return locale.dump(2) + "\n";
}

std::optional<std::vector<std::string>> plural_categories(std::string_view code) {
    // Each code maps to the categories its plural objects must have, in that order; an unlisted
    // code gives nullopt, which check_locale reports.
    static const std::vector<std::pair<std::vector<std::string_view>, std::vector<std::string>>> groups = {
        {{"en", "en-XA", "de", "hi", "nl", "sv", "tr"}, {"one", "other"}},
        {{"es", "fr", "it", "pt-BR"}, {"one", "many", "other"}},
        {{"pl", "uk"}, {"one", "few", "many", "other"}},
        {{"ar"}, {"zero", "one", "two", "few", "many", "other"}},
        {{"id", "ja", "ko", "th", "vi", "zh-Hans", "zh-Hant"}, {"other"}},
    };
    for (const auto& [codes, categories] : groups) {
        if (std::find(codes.begin(), codes.end(), code) != codes.end()) return categories;
    }
    return std::nullopt;
}

std::set<std::string> placeholders(std::string_view text) {
    std::set<std::string> names;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{') continue;
        const size_t len = placeholder_length(text, i);
        if (len == 0) continue;
        // The name is stored without its braces: "{count}" adds "count".
        names.emplace(text.substr(i + 1, len - 2));
        i += len - 1;
    }
    return names;
}

std::string pseudo_text(std::string_view english) {
    std::string body;
    size_t characters = 0;  // characters outside placeholders
    for (size_t i = 0; i < english.size();) {
        // Placeholders are copied unchanged and are not counted; every other UTF-8 sequence counts
        // as one character.
        if (english[i] == '{') {
            if (const size_t len = placeholder_length(english, i); len != 0) {
                body.append(english.substr(i, len));
                i += len;
                continue;
            }
        }
        // min keeps a sequence cut short at the end of the text from reading past it.
        const size_t len = std::min(utf8_sequence_length(static_cast<unsigned char>(english[i])), english.size() - i);
        // Only single bytes are looked up; multi-byte sequences are kept as they are.
        const std::string_view replacement = len == 1 ? lookalike(english[i]) : std::string_view{};
        body.append(replacement.empty() ? english.substr(i, len) : replacement);
        ++characters;
        i += len;
    }
    // 0.35 × n rounded to the nearest whole number (halves up), at least one padding character.
    const size_t padding = std::max<size_t>(1, (35 * characters + 50) / 100);
    // "Save {name}" gives body "Šávé {name}" with 5 characters counted, so padding (175 + 50) /
    // 100 = 2 and the result is "[Šávé {name} ~·]".
    std::string out = "[" + body + " ";
    // Padding alternates "~" and "·", starting with "~".
    for (size_t k = 0; k < padding; ++k) out += (k % 2 == 0) ? "~" : "·";
    return out + "]";
}

Json pseudo_locale(const Json& english) {
    Json out = Json::object();
    for (const auto& [key, value] : english.items()) {
        // Texts and the text forms of plural objects are pseudo-translated; every other value is
        // copied as it is.
        if (value.is_string()) {
            out[key] = pseudo_text(value.get_ref<const std::string&>());
        } else if (value.is_object()) {
            Json forms = Json::object();
            for (const auto& [category, form] : value.items()) {
                forms[category] = form.is_string() ? Json(pseudo_text(form.get_ref<const std::string&>())) : form;
            }
            out[key] = std::move(forms);
        } else {
            out[key] = value;
        }
    }
    return out;
}

std::vector<std::string> check_locale(std::string_view code, const Json& english, const Json& translated) {
    std::vector<std::string> problems;
    const auto categories = plural_categories(code);
    // Without a known category list no plural check is possible, so nothing else is checked.
    if (!categories) {
        problems.push_back("unknown language code \"" + std::string(code) + "\"");
        return problems;
    }
    for (const auto& [key, source] : english.items()) {
        const auto it = translated.find(key);
        if (it == translated.end()) {
            problems.push_back(key + ": missing");
            continue;
        }
        if (source.is_string()) {
            // A text is checked against the placeholders of its own English text.
            check_text(key, *it, placeholders(source.get_ref<const std::string&>()), false, problems);
            continue;
        }
        // Every English value that is not a text is taken as a plural object.
        if (!it->is_object()) {
            problems.push_back(key + ": must be a plural object");
            continue;
        }
        std::vector<std::string> present;
        for (const auto& [category, form] : it->items()) present.push_back(category);
        // The category names must match the list in both content and order: "other", "one" fails
        // where "one", "other" is wanted.
        if (present != *categories) {
            std::string wanted;
            for (const auto& c : *categories) wanted += (wanted.empty() ? "" : ", ") + c;
            problems.push_back(key + ": plural categories must be exactly " + wanted + " (in that order)");
        }
        const auto other = source.find("other");
        // All forms are checked against English's "other" form; without one, or when it is not a
        // text, no placeholders are expected.
        const auto expected = (other != source.end() && other->is_string())
                                  ? placeholders(other->get_ref<const std::string&>())
                                  : std::set<std::string>{};
        for (const auto& [category, form] : it->items()) {
            // In "ar" only the "one" and "two" forms may leave out {count}.
            const bool count_optional = code == "ar" && (category == "one" || category == "two");
            check_text(key + "." + category, form, expected, count_optional, problems);
        }
    }
    for (const auto& [key, value] : translated.items()) {
        // Keys English does not have are reported too.
        if (!english.contains(key)) problems.push_back(key + ": not an English key");
    }
    return problems;
}

base::Result<Json> merge_locales(const Json& shell, const Json& app) {
    Json merged = Json::object();
    // Each half must use its own prefix, and the prefixes differ, so no key from one half can
    // overwrite a key of the other.
    for (const auto& [half, prefix] : {std::pair{&shell, std::string_view{"shell."}}, std::pair{&app, std::string_view{"app."}}}) {
        for (const auto& [key, value] : half->items()) {
            if (!key.starts_with(prefix)) {
                // The first key without its prefix stops the merge.
                return base::Error{"key \"" + key + "\" does not begin with \"" + std::string(prefix) + "\""};
            }
            merged[key] = value;
        }
    }
    return merged;
}

}  // namespace locale_tool
