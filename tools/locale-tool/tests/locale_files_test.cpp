/*
 * Tests the locale_files functions with GoogleTest and gmock: pseudo texts and files, refused
 * input, the wording and order of check messages, and the merge. Expected strings pin the exact
 * messages, so rewording a message in `check_locale` or `merge_locales` breaks these tests.
 */
#include "locale_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using locale_tool::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(PseudoText, ReplacesLettersKeepsPlaceholdersAndPads) {
    struct Case {
        const char* english;
        const char* pseudo;
    };
    const Case cases[] = {
        {"Quit", "[Qúíţ ~]"},
        {"Open {app}", "[Óþéñ {app} ~·]"},
        // F, M, Q, q, v, x, digits and punctuation stay; 10 characters give 3.5, rounded up to 4.
        {"Fix vMQ 7!", "[Fíx vMQ 7! ~·~·]"},
        // Placeholders are neither changed nor counted: 7 characters give 2.45, rounded to 2.
        {"{h} h {m} min", "[{h} ĥ {m} ɱíñ ~·]"},
        {"<{duration}", "[<{duration} ~]"},
        // Non-ASCII characters count once and stay as they are.
        {"Connecting…", "[Çóññéçţíñĝ… ~·~·]"},
        // A brace that opens no placeholder is an ordinary character.
        {"a {b", "[á {ƀ ~]"},
    };
    // Streaming the English text names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(locale_tool::pseudo_text(c.english), c.pseudo) << c.english;
}

// The "one" form counts 13 characters (4.55) and "other" counts 14 (4.9), so both get five marks.
// The last check shows the generated file meets the en-XA rules.
TEST(PseudoLocale, TranslatesEachPluralFormSeparately) {
    const Json english = Json::parse(R"({"app.x": {"one": "Show all {count} app", "other": "Show all {count} apps"}})");
    const Json pseudo = locale_tool::pseudo_locale(english);
    EXPECT_EQ(pseudo["app.x"]["one"], "[Šĥóŵ áļļ {count} áþþ ~·~·~]");
    EXPECT_EQ(pseudo["app.x"]["other"], "[Šĥóŵ áļļ {count} áþþš ~·~·~]");
    EXPECT_THAT(locale_tool::check_locale("en-XA", english, pseudo), IsEmpty());
}

// Covers a duplicate at the top level and inside a plural object, a non-object top level, an
// invalid UTF-8 byte, and truncated JSON.
TEST(ParseLocale, RefusesWhatCannotBeALocaleFile) {
    EXPECT_TRUE(locale_tool::parse_locale(R"({"a": "b", "c": {"one": "x", "other": "y"}})").ok());
    EXPECT_THAT(locale_tool::parse_locale(R"({"a": "b", "a": "c"})").error(), HasSubstr("duplicate key \"a\""));
    EXPECT_THAT(locale_tool::parse_locale(R"({"p": {"one": "x", "one": "y"}})").error(), HasSubstr("duplicate"));
    EXPECT_FALSE(locale_tool::parse_locale("[1, 2]").ok());
    EXPECT_FALSE(locale_tool::parse_locale("{\"a\": \"\xff\"}").ok());
    EXPECT_FALSE(locale_tool::parse_locale("{\"a\": ").ok());
}

// The translation is parsed with `Json::parse`, which throws on invalid JSON, so these tests only
// feed well-formed files.
class CheckLocale : public ::testing::Test {
protected:
    const Json english = Json::parse(R"({
        "app.open": "Open {app}",
        "app.days": {"one": "Delete {count} day?", "other": "Delete {count} days?"}
    })");
    std::vector<std::string> check(std::string_view code, const char* json) {
        return locale_tool::check_locale(code, english, Json::parse(json));
    }
};

// German needs both "one" and "other", while Japanese needs only "other".
TEST_F(CheckLocale, AcceptsACompleteTranslation) {
    EXPECT_THAT(check("de", R"({"app.open": "{app} öffnen",
        "app.days": {"one": "{count} Tag löschen?", "other": "{count} Tage löschen?"}})"), IsEmpty());
    EXPECT_THAT(check("ja", R"({"app.open": "{app} を開く", "app.days": {"other": "{count} 日を削除しますか?"}})"),
                IsEmpty());
}

// Messages come in English key order, and keys not in English come last. A value of the wrong
// shape gets only the shape message, with no placeholder check.
TEST_F(CheckLocale, ReportsMissingExtraAndMistypedKeys) {
    EXPECT_THAT(check("ja", R"({"app.days": "x {count}", "app.extra": "y"})"),
                ElementsAre("app.open: missing", "app.days: must be a plural object", "app.extra: not an English key"));
    EXPECT_THAT(check("ja", R"({"app.open": {"other": "{app}"}, "app.days": {"other": "{count}"}})"),
                ElementsAre("app.open: must be a text"));
}

// Placeholders are compared as sets, so a repeated "{app}" passes. A whitespace-only text gets
// both the empty message and the placeholder message. Plural forms are named as "key.form".
TEST_F(CheckLocale, ReportsPlaceholderChangesAndStrayBraces) {
    EXPECT_THAT(check("ja", R"({"app.open": "{name} を開く", "app.days": {"other": "{count}"}})"),
                ElementsAre("app.open: placeholders {name}, English has {app}"));
    EXPECT_THAT(check("ja", R"({"app.open": "{app} {app}", "app.days": {"other": "日"}})"),
                ElementsAre("app.days.other: placeholders none, English has {count}"));
    EXPECT_THAT(check("ja", R"({"app.open": "{app} }", "app.days": {"other": "{count} {"}})"),
                ElementsAre("app.open: a brace outside a placeholder", "app.days.other: a brace outside a placeholder"));
    EXPECT_THAT(check("ja", R"({"app.open": "  ", "app.days": {"other": "{count}"}})"),
                ElementsAre("app.open: empty text", "app.open: placeholders none, English has {app}"));
}

// Polish needs four categories, while Japanese refuses "one". French has the right set in the
// wrong order. An unknown code gives a single message, even for an empty file.
TEST_F(CheckLocale, RequiresTheLanguagesOwnPluralCategories) {
    EXPECT_THAT(check("pl", R"({"app.open": "{app}", "app.days": {"one": "{count}", "other": "{count}"}})"),
                ElementsAre(HasSubstr("plural categories must be exactly one, few, many, other")));
    EXPECT_THAT(check("ja", R"({"app.open": "{app}", "app.days": {"one": "{count}", "other": "{count}"}})"),
                ElementsAre(HasSubstr("exactly other")));
    EXPECT_THAT(check("fr", R"({"app.open": "{app}", "app.days": {"other": "{count}", "one": "{count}", "many": "{count}"}})"),
                ElementsAre(HasSubstr("(in that order)")));
    EXPECT_THAT(check("xx", R"({})"), ElementsAre(HasSubstr("unknown language code")));
}

// Arabic "one" and "two" may drop `{count}` but may not add other placeholders, while "zero" must
// keep it.
TEST_F(CheckLocale, ArabicOneAndTwoMayLeaveOutOnlyTheCount) {
    const char* arabic = R"({"app.open": "{app}", "app.days": {"zero": "{count}", "one": "يوم واحد",
        "two": "يومين", "few": "{count}", "many": "{count}", "other": "{count}"}})";
    EXPECT_THAT(check("ar", arabic), IsEmpty());
    EXPECT_THAT(check("ar", R"({"app.open": "{app}", "app.days": {"zero": "x", "one": "{count} {app}",
        "two": "{count}", "few": "{count}", "many": "{count}", "other": "{count}"}})"),
                ElementsAre(HasSubstr("app.days.zero: placeholders none"), HasSubstr("app.days.one: placeholders {app}, {count}")));
}

// Shell keys come before app keys in the merged output, and a half holding the other half's prefix
// is refused.
TEST(MergeLocales, JoinsTheHalvesAndRefusesForeignKeys) {
    const Json shell = Json::parse(R"({"shell.a": "A"})");
    const Json app = Json::parse(R"({"app.b": {"other": "B"}})");
    auto merged = locale_tool::merge_locales(shell, app);
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged->dump(), R"({"shell.a":"A","app.b":{"other":"B"}})");
    EXPECT_THAT(locale_tool::merge_locales(app, app).error(), HasSubstr("\"app.b\" does not begin with \"shell.\""));
    EXPECT_FALSE(locale_tool::merge_locales(shell, shell).ok());
}

}  // namespace
