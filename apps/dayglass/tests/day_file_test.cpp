/*
 * Tests the day-file text format. It checks the writer's exact layout, where apps are listed by
 * key with names escaped and the 24 hour counts go one per line. It also checks that the reader
 * round-trips what the writer produces, and that the quick ASCII path agrees with the general
 * reader. Further tests cover which JSON shapes are accepted or refused, and reading from disk,
 * where a missing or invalid file becomes the empty day. Helpers build a sample record and the
 * expected or hand-made hours arrays.
 */
#include "dayglass/day_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dayglass {
namespace {

// A non-ASCII key and a name holding a quote and a tab, so the round trip covers escaping; hours 9
// and 23 are set.
Day sample() {
    Day day;
    day.apps = {{"code.exe", {"Code", 120}}, {"édit.exe", {"Éditeur \"pro\"\t", 4}}};
    day.hours[9] = 100;
    day.hours[23] = 24;
    return day;
}

// Builds the writer's expected lines for hours from..23, all zero: four spaces of indent, and a
// comma after every hour but 23. For example, from=22 gives "    0,\n    0\n".
std::string zero_hours_lines(int from = 0) {
    std::string out;
    for (int h = from; h < 24; ++h) out += h < 23 ? "    0,\n" : "    0\n";
    return out;
}

TEST(DayFileWriter, ExactText) {
    Day day;
    // Inserted out of order, yet the expected text lists a.exe before b.exe.
    day.apps = {{"b.exe", {"B", 2}}, {"a.exe", {"A", 4}}};
    day.hours[0] = 6;
    const std::string expected = "{\n  \"apps\": {\n    \"a.exe\": {\n      \"name\": \"A\",\n      \"secs\": 4\n    },\n"
                                 "    \"b.exe\": {\n      \"name\": \"B\",\n      \"secs\": 2\n    }\n  },\n"
                                 "  \"hours\": [\n    6,\n" +
                                 zero_hours_lines(1) + "  ]\n}";
    EXPECT_EQ(format_day_file(day), expected);
}

TEST(DayFileWriter, EmptyDayWritesEmptyObjectOnOneLine) {
    // An empty apps map is written as {} on the apps line, while the hours still list all 24
    // zeros.
    EXPECT_EQ(format_day_file(Day{}), "{\n  \"apps\": {},\n  \"hours\": [\n" + zero_hours_lines() + "  ]\n}");
}

TEST(DayFileWriter, ControlCharactersAndNonAscii) {
    Day day;
    day.apps = {{"x", {std::string("a\x01\x1f\x7f") + "ü/", 1}}};
    const auto text = format_day_file(day);
    EXPECT_NE(text.find(R"("name": "a\u0001\u001f)" "\x7f" "ü/\""), std::string::npos) << text;
}

TEST(DayFileReader, RoundTrip) {
    const Day day = sample();
    EXPECT_EQ(parse_day_file(format_day_file(day)), day);
    // One leading byte-order mark is skipped by the reader.
    EXPECT_EQ(parse_day_file("\xEF\xBB\xBF" + format_day_file(day)), day);
    // A Wayland window without an application id is charged under the empty key.
    Day unnamed = sample();
    unnamed.apps[""] = {"", 2};
    EXPECT_EQ(parse_day_file(format_day_file(unnamed)), unnamed);
}

// Files as this program writes them are read by a quick path for plain ASCII texts; everything near them,
// which the quick path declines, reads as the general reader says: the same record, or nothing.
TEST(DayFileReader, QuickPathAgreesWithTheGeneralReader) {
    Day plain;
    // The largest 64-bit count, so the quick path must take it whole; the refused edits below push
    // it one past.
    plain.apps = {{"a.exe", {"A", 4}}, {"b.exe", {"Bee Editor", 18446744073709551615ULL}}};
    plain.hours[0] = 6;
    const std::string text = format_day_file(plain);
    EXPECT_EQ(parse_day_file(text), plain);
    EXPECT_EQ(parse_day_file(format_day_file(Day{})), Day{});
    EXPECT_EQ(parse_day_file(text + "\n"), plain) << "white space after the value";
    // Returns the written text with the first occurrence of from replaced by to; from must occur
    // in the text.
    auto edited = [&](std::string_view from, std::string_view to) {
        std::string out = text;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // Renaming a.exe to c.exe puts the keys out of written order, and both apps are still read,
    // keyed b.exe and c.exe.
    EXPECT_EQ(parse_day_file(edited("\"a.exe\"", "\"c.exe\"")), (Day{{{"b.exe", {"Bee Editor", 18446744073709551615ULL}},
                                                                   {"c.exe", {"A", 4}}},
                                                                  plain.hours}))
        << "keys out of order";
    // Renaming a.exe to b.exe repeats a key, and only one b.exe remains, with the later entry's
    // name and seconds.
    EXPECT_EQ(parse_day_file(edited("\"a.exe\"", "\"b.exe\"")),
              (Day{{{"b.exe", {"Bee Editor", 18446744073709551615ULL}}}, plain.hours}))
        << "a repeated key: the later entry";
    EXPECT_EQ(parse_day_file(edited("\"A\"", "\"\\u0041\"")), plain) << "an escape";
    // Each edit must make the whole text refused rather than partly read: a count past 64 bits, a
    // leading zero, a negative count, a byte that is not UTF-8, a NUL inside a string, and a 25th
    // hour.
    for (const auto& [from, to] : std::vector<std::pair<std::string_view, std::string_view>>{
             {"18446744073709551615", "18446744073709551616"},  // beyond 64 bits
             {"\"secs\": 4", "\"secs\": 04"},
             {"\"secs\": 4", "\"secs\": -4"},
             {"\"A\"", "\"A\xff\""},  // not UTF-8
             {"\"A\"", std::string_view("\"A\0\"", 4)},
             {"    6,\n", "    6,\n    0,\n"},
         }) {
        EXPECT_EQ(parse_day_file(edited(from, to)), std::nullopt) << to;
    }
}

// Builds a JSON array of count numbers with no spaces; the first is first and the rest are 0. For
// example, hours_json(3, "-1") gives "[-1,0,0]".
std::string hours_json(int count, const std::string& first = "1") {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + (i == 0 ? first : std::string("0"));
    return out + "]";
}

TEST(DayFileReader, AcceptedShapes) {
    Day hours_only;
    hours_only.hours[0] = 1;
    Day apps_only;
    apps_only.apps = {{"a", {"A", 3}}};

    struct Case {
        const char* what;
        std::string text;
        Day expected;
    };
    // Unknown members of any depth are skipped, an app may be a [name, secs] pair, and a repeated
    // app key keeps the later entry. A top-level array gives the apps object and then, optionally,
    // the hours array by position.
    const Case cases[] = {
        {"hours only", "{\"hours\":" + hours_json(24) + "}", hours_only},
        {"apps only", R"({"apps":{"a":{"name":"A","secs":3}}})", apps_only},
        {"extra top-level member skipped", R"({"x":[{"y":[1,-2.5e3,null]}],"apps":{"a":{"name":"A","secs":3}}})",
         apps_only},
        {"extra app member skipped", R"({"apps":{"a":{"name":"A","v":{"k":[1]},"secs":3}}})", apps_only},
        {"app as array", R"({"apps":{"a":["A",3]}})", apps_only},
        {"duplicate app key keeps the later", R"({"apps":{"a":{"name":"Z","secs":9},"a":["A",3]}})", apps_only},
        {"top-level array of one", R"([{"a":{"name":"A","secs":3}}])", apps_only},
        {"top-level array of two", "[{}," + hours_json(24) + "]", hours_only},
        {"white space around", " \t\r\n{}\n ", Day{}},
        {"empty object", "{}", Day{}},
        {"empty array", "[]", Day{}},
    };
    // ASSERT ends the test at the first case that fails to parse, so later cases then go
    // unchecked.
    for (const auto& c : cases) {
        const auto got = parse_day_file(c.text);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.expected) << c.what;
    }
}

TEST(DayFileReader, RefusedShapes) {
    const std::string ok_hours = hours_json(24);
    // Each text must be refused. The list covers hours of the wrong length or with a count that is
    // not a plain unsigned integer, and a repeated hours or apps member. It also covers a repeated
    // member inside one app (unlike a repeated app key, which is accepted), a missing name or
    // secs, or a wrong type. The rest are trailing content, comments, a lone surrogate escape,
    // invalid UTF-8, a second byte-order mark, and anything after a NUL.
    const std::string cases[] = {
        "",
        "   \n",
        "{\"hours\":" + hours_json(23) + "}",
        "{\"hours\":" + hours_json(25) + "}",
        "{\"hours\":" + hours_json(24, "-1") + "}",
        "{\"hours\":" + hours_json(24, "-0") + "}",
        "{\"hours\":" + hours_json(24, "1.0") + "}",
        "{\"hours\":" + hours_json(24, "1e2") + "}",
        "{\"hours\":" + hours_json(24, "18446744073709551616") + "}",
        "{\"hours\":" + hours_json(24, "\"1\"") + "}",
        "{\"hours\":" + ok_hours + ",\"hours\":" + ok_hours + "}",
        R"({"apps":{},"apps":{}})",
        R"({"apps":{"a":{"name":"A"}}})",
        R"({"apps":{"a":{"secs":3}}})",
        R"({"apps":{"a":{"name":"A","secs":3,"name":"B"}}})",
        R"({"apps":{"a":{"name":"A","secs":-3}}})",
        R"({"apps":{"a":{"name":1,"secs":3}}})",
        R"({"apps":{"a":["A"]}})",
        R"({"apps":{"a":["A",3,4]}})",
        R"({"apps":{"a":"A"}})",
        R"({"apps":[]})",
        R"({"apps":null})",
        "{} x",
        "{}{}",
        "[{},[],{}]",
        "[1]",
        "42",
        "\"day\"",
        "null",
        "{\"apps\":{}",
        "{/*c*/}",
        "{\"a\":\"\\ud800\"}",
        "{\"a\":\"\xff\"}",
        // One byte-order mark is skipped; a second is not, and nothing may follow a NUL byte.
        "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        std::string("{}\0", 3),
        std::string("{}\0garbage", 10),
        std::string("{\"hours\":") + ok_hours + std::string("}\0\0\0\0", 5),
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_day_file(text)) << text;
}

TEST(DayFileReader, DeepNestingInSkippedMemberIsHarmless) {
    // 100000 nested arrays inside a skipped member must still parse, and the same depth left
    // unclosed must be refused.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(parse_day_file("{\"x\":" + deep + "}"));
    EXPECT_FALSE(parse_day_file("{\"x\":" + std::string(100000, '[') + "}"));
}

class DayFileOnDisk : public ::testing::Test {
protected:
    // One folder per process and test name, so concurrent runs and tests never share files.
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                ("dayfile-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Binary mode keeps the bytes exactly as given.
    void put(const std::string& name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }
};

TEST_F(DayFileOnDisk, MissingDirectoryOrInvalidGivesEmpty) {
    EXPECT_EQ(read_day_file(dir / "none.json"), Day{});
    // A directory in place of a file also reads as the empty day.
    EXPECT_EQ(read_day_file(dir), Day{});
    // One hour count instead of 24 is invalid, so this file reads as the empty day.
    put("bad.json", "{\"hours\":[1]}");
    EXPECT_EQ(read_day_file(dir / "bad.json"), Day{});
    put("good.json", format_day_file(sample()));
    EXPECT_EQ(read_day_file(dir / "good.json"), sample());
}

}  // namespace
}  // namespace dayglass
