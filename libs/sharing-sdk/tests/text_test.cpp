#include <gtest/gtest.h>

#include "text.hpp"

namespace kelvra::sdk {
namespace {

TEST(LossyUtf8, EachMaximalInvalidPartBecomesOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x82" "A", r + "A"},           // a cut three-byte sequence
        {"\xFF\xFE", r + r},                 // bytes that never start a sequence
        {"\xED\xA0\x80", r + r + r},         // an encoded surrogate
        {"\xF0\x9F\x98", r},                 // a cut four-byte sequence at the end
        {"\xC0\xAF", r + r},                 // an overlong form
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(lossy_utf8(input), expected);
}

TEST(FirstCharacters, CountsCharactersNotBytes) {
    EXPECT_EQ(first_characters("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(first_characters("abc", 10), "abc");
    EXPECT_EQ(first_characters("abc", 0), "");
    EXPECT_EQ(trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace kelvra::sdk
