/*
 * Provides UTF-8 helpers for names and keys. utf8_lossy replaces each maximal ill-formed subpart
 * with kReplacement, and unicode_lower passes non-ASCII input through it before using a per-thread
 * ICU case map for the root locale. utf8_length and utf8_prefix count code points by skipping
 * continuation bytes. trim_unicode_space and without_control_characters use ICU to trim white
 * space and to drop control characters.
 */
#include "dayglass/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

namespace dayglass {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at s[i], or the length of its maximal ill-formed subpart as a
// negative number (at least -1).
int sequence_length(std::string_view s, std::size_t i) {
    // The lead-byte ranges and the narrowed second-byte bounds reject lead bytes C0, C1 and F5 and
    // above, overlong forms after E0 and F0, surrogates after ED, and values past the code space
    // after F4.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // A sequence cut off by the end of input, or by a bad byte at position k, yields -k: E2 82
        // at the end gives -2, while C3 followed by ( gives -1, and the ( is then read as its own
        // character.
        if (i + k >= s.size()) return -k;
        const auto c = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : is_cont(c);
        if (!ok) return -k;
    }
    return need + 1;
}

struct CaseMapDeleter {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

UCaseMap* root_case_map() {
    // One per thread: a UCaseMap is not safe for concurrent use.
    thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &status));
    }();
    return map.get();
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int n = sequence_length(bytes, i);
        if (n < 0) break;
        i += static_cast<std::size_t>(n);
    }
    // If the first pass reaches the end, the input is well-formed and is returned as a plain copy.
    if (i == bytes.size()) return std::string(bytes);

    std::string out(bytes.substr(0, i));
    while (i < bytes.size()) {
        const int n = sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement);
            // Each ill-formed subpart becomes one kReplacement, so E2 82 followed by A yields
            // kReplacement and then A.
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }

    const std::string src = utf8_lossy(text);
    UCaseMap* map = root_case_map();
    // When there is no case map, or ICU reports an error below, the lossy copy is returned
    // unlowered.
    if (map == nullptr) return src;
    // The first buffer is the input size plus 16 bytes; on overflow ICU reports the length it
    // needs, the buffer is resized to it and the call is repeated once.
    std::string out(src.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), src.data(),
                                               static_cast<int32_t>(src.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return src;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return src;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if (!is_cont(static_cast<unsigned char>(c))) ++n;
    }
    return n;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_cont(static_cast<unsigned char>(text[i]))) continue;
        // Stops at the lead byte of code point count + 1, so for héllo with a count of 2 the
        // result is hé (three bytes), and a count at or past the length returns the whole text.
        if (seen == count) return std::string(text.substr(0, i));
        ++seen;
    }
    return std::string(text);
}

}  // namespace dayglass

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace dayglass {

std::string trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(s, next, length, c);
        // From either end, trimming stops at the first ill-formed sequence, which is reported as
        // negative, as well as at the first non-space.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(s, 0, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string without_control_characters(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::string out;
    out.reserve(text.size());
    for (int32_t at = 0; at < length;) {
        const int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(s, at, length, c);
        // Only code points of the control type are dropped; kept code points are copied byte for
        // byte from the input.
        if (u_charType(c) == U_CONTROL_CHAR) continue;
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
    return out;
}

}  // namespace dayglass
