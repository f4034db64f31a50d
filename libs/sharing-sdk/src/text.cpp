/*
 * Repairs and measures UTF-8 byte by byte. lossy_utf8 walks the input with sequence_length,
 * copying well-formed sequences and writing one U+FFFD for each maximal ill-formed prefix.
 * first_characters and trim cut views without copying.
 */
#include "text.hpp"

namespace kelvra::sdk {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of `rest` (positive), or of its maximal ill-formed
// prefix (negative), which is replaced by one U+FFFD.
int sequence_length(std::string_view rest) {
    // The caller keeps `rest` non-empty. A continuation byte, C0, C1 or F5 to FF as a lead counts
    // as one bad byte.
    const auto lead = static_cast<unsigned char>(rest[0]);
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after
        // ED, and code points above U+10FFFF after F4.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // The negative count covers the part before the bad or missing byte: E2 82 followed by 'A'
        // returns -2, so both bytes become one U+FFFD and 'A' is read next.
        if (static_cast<std::size_t>(i) >= rest.size()) return -i;
        const auto c = static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
        const bool fits = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!fits) return -i;
    }
    return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const int length = sequence_length(bytes);
        if (length < 0) {
            out += replacement;
            bytes.remove_prefix(static_cast<std::size_t>(-length));
            continue;
        }
        out.append(bytes.substr(0, static_cast<std::size_t>(length)));
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return out;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        // Each step passes a lead byte and its continuation bytes, so "héllo" with count 2 ends at
        // byte 3 and gives "hé".
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(space);
    // Empty or all-white-space text gives an empty view.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace kelvra::sdk
