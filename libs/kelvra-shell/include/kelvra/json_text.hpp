// The shell's one JSON reader for state files, as events: every reader of a file the program keeps (settings,
// consent, the product's day files) goes through it, so all refuse the same texts.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kelvra {

// The rules the JSON library leaves out: a byte-order mark (a reader strips one with strip_bom first, so this
// refuses a second) and a NUL byte anywhere (the library would stop there as if the text ended).
base::Status check_json_text(std::string_view text);

// Parses one complete JSON text (only white space may follow the value) into the events of `handler`, an
// nlohmann SAX handler. False when the text is refused by check_json_text, is not JSON, or the handler stops.
// Never throws.
template <class Sax>
bool read_json_events(std::string_view text, Sax& handler) {
    if (!check_json_text(text)) return false;
    try {
        return nlohmann::json::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json,
                                         true, false);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kelvra
