/*
 * Checks the Unicode text helpers. unicode_lower applies full case mapping, and utf8_lossy
 * replaces each ill-formed part with U+FFFD. utf8_length and utf8_prefix count scalar values, and
 * trim_unicode_space strips Unicode white space at both ends.
 */
#include "dayglass/text.hpp"

#include <gtest/gtest.h>

namespace dayglass {
namespace {

TEST(UnicodeLower, MapsBeyondAscii) {
    EXPECT_EQ(unicode_lower("Editor.EXE"), "editor.exe");
    EXPECT_EQ(unicode_lower("ÄRGER.exe"), "ärger.exe");
    EXPECT_EQ(unicode_lower("ΣΟΦΟΣ"), "σοφος");           // final sigma
    EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");            // full mapping: dotted capital I becomes two code points
    EXPECT_EQ(unicode_lower("ＡＢＣ"), "ａｂｃ");
}

TEST(Utf8Lossy, RepairsIllFormedSequences) {
    struct Case {
        std::string in, out;
    };
    // Each maximal ill-formed subpart becomes one EF BF BD. The encoded surrogate gives three
    // because ED followed by A0 is no valid prefix.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                        // truncated: one replacement for the maximal subpart
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // unicode_lower repairs ill-formed input before lowering it.
    EXPECT_EQ(unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(Utf8Prefix, CountsScalarValues) {
    // Seven bytes here (1+2+4), but three scalar values.
    EXPECT_EQ(utf8_length("añ😀"), 3u);
    EXPECT_EQ(utf8_prefix("añ😀x", 3), "añ😀");
    // A count past the end returns the whole string.
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

TEST(TrimUnicodeSpace, BothEndsAnyWhiteSpace) {
    EXPECT_EQ(trim_unicode_space("  Editor  "), "Editor");
    EXPECT_EQ(trim_unicode_space("\u00A0\u3000\tMy  App\n\u2003"), "My  App");
    EXPECT_EQ(trim_unicode_space(" \t "), "");
    EXPECT_EQ(trim_unicode_space("x"), "x");
}

}  // namespace
}  // namespace dayglass
