/*
 * Tests the consent record's file format and its loading. read_consent parses an object or a
 * positional array under strict rules, and consent_file_text writes a fixed layout. ConsentStore
 * reports a record as accepted only at the current version. load_consent recovers in a fixed
 * order. It reads consent.json first. If that is unreadable, it keeps it as
 * consent.corrupt-<n>.json and tries consent.bak.json. Failing both, it migrates the shell.consent
 * setting, and it writes back whatever it finds.
 */
#include "kelvra/consent.hpp"

#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelvra::ConsentLoad;
using kelvra::ConsentRecord;
using kelvra::SettingsMap;
using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;
using nlohmann::json;
using ::testing::MatchesRegex;

// These forms are all accepted: a leading UTF-8 byte order mark with surrounding whitespace,
// unknown keys of any shape, and null text or locale (read as absent). The array form is [version,
// acceptedAt, text?, locale?] by position. The largest values, 4294967295 for version and
// 18446744073709551615 for acceptedAt, still fit, and -0 reads as 0.
TEST(ReadConsent, AcceptsTheObjectAndArrayForms) {
    TempFolder dir;
    const struct {
        const char* bytes;
        ConsentRecord expected;
    } cases[] = {
        {R"({"version": 2, "acceptedAt": 1700000000, "text": "I agree", "locale": "de"})",
         {2, 1700000000, "I agree", "de"}},
        {R"({"version": 1, "acceptedAt": 5})", {1, 5, std::nullopt, std::nullopt}},
        {R"({"acceptedAt": 5, "region": {"a": [1, 2]}, "version": 2, "future": null})", {2, 5, {}, {}}},
        {R"({"version": 2, "acceptedAt": 5, "text": null, "locale": null})", {2, 5, {}, {}}},
        {R"([2, 7])", {2, 7, {}, {}}},
        {R"([2, 7, "t"])", {2, 7, "t", {}}},
        {R"([2, 7, null, "fr"])", {2, 7, {}, "fr"}},
        {"\xEF\xBB\xBF {\"version\": 0, \"acceptedAt\": 0}\n", {0, 0, {}, {}}},
        {R"({"version": 4294967295, "acceptedAt": 18446744073709551615})", {4294967295u, 18446744073709551615u, {}, {}}},
        {R"({"version": -0, "acceptedAt": 1})", {0, 1, {}, {}}},
    };
    // Each case overwrites the same file, so no case sees another's bytes.
    for (const auto& c : cases) {
        write_bytes(dir / "consent.json", c.bytes);
        const auto load = kelvra::read_consent(dir / "consent.json");
        ASSERT_TRUE(load.is_loaded()) << c.bytes << ": " << load.error;
        EXPECT_EQ(load.value, c.expected) << c.bytes;
    }
}

// Refused are non-objects, missing fields and negatives. Numbers written as 2.0 or 1e3 are refused
// even when their value is whole, and so are quoted numbers and values one past the limits (2^32
// for version, 2^64 for acceptedAt). Also refused: non-string text or locale, duplicate keys even
// with equal values, trailing or truncated input, and arrays shorter than two or longer than four.
TEST(ReadConsent, RefusesEverythingElse) {
    TempFolder dir;
    const char* cases[] = {
        "",
        "null",
        "2",
        "\"consent\"",
        "{}",
        R"({"version": -1, "acceptedAt": 5})",
        R"({"version": 2.0, "acceptedAt": 5})",
        R"({"version": 2})",
        R"({"acceptedAt": 5})",
        R"({"version": "2", "acceptedAt": 5})",
        R"({"version": 4294967296, "acceptedAt": 5})",
        R"({"version": 2, "acceptedAt": 18446744073709551616})",
        R"({"version": 2, "acceptedAt": 1e3})",
        R"({"version": 2, "acceptedAt": 5, "text": 3})",
        R"({"version": 2, "acceptedAt": 5, "locale": ["de"]})",
        R"({"version": 2, "version": 2, "acceptedAt": 5})",
        R"({"version": 2, "acceptedAt": 5, "extra": 1, "extra": 2})",
        R"({"version": 2, "acceptedAt": 5} trailing)",
        R"({"version": 2, "acceptedAt": 5)",
        R"([2])",
        R"([2, 5, "t", "de", "x"])",
        R"([])",
        R"([-2, 5])",
        R"([2, 5, 1])",
        "\xFF\xFE{}",
    };
    for (const char* bytes : cases) {
        write_bytes(dir / "consent.json", bytes);
        const auto load = kelvra::read_consent(dir / "consent.json");
        // A refusal is told apart from a missing file (checked below) and always carries a reason.
        EXPECT_TRUE(load.is_unreadable()) << bytes;
        EXPECT_FALSE(load.error.empty()) << bytes;
    }
    EXPECT_TRUE(kelvra::read_consent(dir / "absent.json").is_missing());
}

// Keys come in a fixed order with a two-space indent and no trailing newline. Absent optional
// fields are left out, and quotes in the text are escaped.
TEST(WriteConsent, WritesFieldsInOrderAndOnlyThosePresent) {
    EXPECT_EQ(kelvra::consent_file_text({2, 1700000000, "I agree \"fully\"", "de"}),
              "{\n  \"version\": 2,\n  \"acceptedAt\": 1700000000,\n  \"text\": \"I agree \\\"fully\\\"\",\n"
              "  \"locale\": \"de\"\n}");
    EXPECT_EQ(kelvra::consent_file_text({1, 5, std::nullopt, "fr"}),
              "{\n  \"version\": 1,\n  \"acceptedAt\": 5,\n  \"locale\": \"fr\"\n}");
    EXPECT_EQ(kelvra::consent_file_text({2, 5, {}, {}}), "{\n  \"version\": 2,\n  \"acceptedAt\": 5\n}");
}

// consent_record gives any stored record, while consent_accepted_at gives a time only for the
// current version. Here a version 1 record yields none and version 2 yields 20.
TEST(ConsentStore, ValidOnlyWithARecordOfTheCurrentVersion) {
    kelvra::ConsentStore store(ConsentLoad{"/nowhere/consent.json", std::nullopt, std::nullopt});
    EXPECT_FALSE(kelvra::consent_record(store));
    EXPECT_FALSE(kelvra::consent_accepted_at(store));
    store.replace({1, 10, {}, {}});
    EXPECT_TRUE(kelvra::consent_record(store));
    EXPECT_FALSE(kelvra::consent_accepted_at(store));
    store.replace({2, 20, "t", "en"});
    EXPECT_EQ(kelvra::consent_accepted_at(store), 20u);
    EXPECT_EQ(kelvra::consent_record(store), (ConsentRecord{2, 20, "t", "en"}));
    store.clear();
    EXPECT_FALSE(kelvra::consent_record(store));
}

// Each test gets a fresh TempFolder, and names() lists what loading left in it.
class LoadConsentTest : public ::testing::Test {
protected:
    fs::path file() const { return dir_ / "consent.json"; }
    fs::path backup() const { return dir_ / "consent.bak.json"; }
    ConsentLoad load(const SettingsMap& settings = {}) const { return kelvra::load_consent(dir_.path(), settings); }
    std::vector<std::string> names() const { return kelvra::testing::file_names(dir_.path()); }
    TempFolder dir_;
};

// A readable file is not reported in the note, even when old. The backup becomes a byte-for-byte
// copy of it, not a reformatted one.
TEST_F(LoadConsentTest, OlderVersionIsAPresentButInvalidRecord) {
    write_bytes(file(), R"({"version": 1, "acceptedAt": 1600000000})");
    const ConsentLoad loaded = load();
    ASSERT_TRUE(loaded.record);
    EXPECT_EQ(loaded.record->version, 1u);
    EXPECT_FALSE(loaded.note);
    kelvra::ConsentStore store(loaded);
    EXPECT_TRUE(kelvra::consent_record(store));
    EXPECT_FALSE(kelvra::consent_accepted_at(store));
    EXPECT_EQ(read_bytes(backup()), R"({"version": 1, "acceptedAt": 1600000000})");
}

// Restoring from the backup rewrites consent.json in the canonical layout. That drops the unknown
// "region" key and the null text.
TEST_F(LoadConsentTest, ExtraKeysAndNullTextAreDroppedWhenRestored) {
    write_bytes(backup(), R"({"version": 2, "acceptedAt": 9, "text": null, "region": "eu", "locale": "nl"})");
    const ConsentLoad loaded = load();
    EXPECT_EQ(loaded.record, (ConsentRecord{2, 9, std::nullopt, "nl"}));
    EXPECT_EQ(loaded.note, "consent.json was missing; restored from consent.bak.json");
    EXPECT_EQ(read_bytes(file()), "{\n  \"version\": 2,\n  \"acceptedAt\": 9,\n  \"locale\": \"nl\"\n}");
}

TEST_F(LoadConsentTest, ArrayFormLoads) {
    write_bytes(file(), R"([2, 1700000000, "Agree", "en"])");
    EXPECT_EQ(load().record, (ConsentRecord{2, 1700000000, "Agree", "en"}));
}

// The folder ends with exactly three files: consent.json, consent.bak.json and the corrupt copy.
TEST_F(LoadConsentTest, UnreadableFileIsSetAsideAndTheBackupTried) {
    write_bytes(file(), R"({"version": 2.0, "acceptedAt": 5})");
    write_bytes(backup(), R"({"version": 2, "acceptedAt": 5})");
    const ConsentLoad loaded = load();
    EXPECT_EQ(loaded.record, (ConsentRecord{2, 5, {}, {}}));
    ASSERT_TRUE(loaded.note);
    EXPECT_THAT(*loaded.note, MatchesRegex("consent\\.json was unreadable \\(.+\\); kept as "
                                           "consent\\.corrupt-[0-9]+\\.json; restored from consent\\.bak\\.json"));
    EXPECT_EQ(read_bytes(file()), "{\n  \"version\": 2,\n  \"acceptedAt\": 5\n}");
    EXPECT_EQ(names().size(), 3u);
}

// With both files bad there is no record, and the bad backup is left untouched.
TEST_F(LoadConsentTest, UnreadableFileAndBackupLeaveNoRecord) {
    write_bytes(file(), "not json");
    write_bytes(backup(), R"({"version": 2})");
    const ConsentLoad loaded = load();
    EXPECT_FALSE(loaded.record);
    ASSERT_TRUE(loaded.note);
    EXPECT_THAT(*loaded.note, MatchesRegex("consent\\.json was unreadable \\(.+\\); kept as "
                                           "consent\\.corrupt-[0-9]+\\.json"));
    EXPECT_EQ(read_bytes(backup()), R"({"version": 2})");
}

// Migration takes the text from shell.consentText when the setting's record has none, leaves the
// locale absent and writes the same text to both files.
TEST_F(LoadConsentTest, MigratesFromTheSettingsWithTheStoredText) {
    const SettingsMap settings{{"shell.consent", {{"acceptedAt", 1650000000}, {"version", 2}}},
                               {"shell.consentText", "Agree"}};
    const ConsentLoad loaded = load(settings);
    EXPECT_EQ(loaded.record, (ConsentRecord{2, 1650000000, "Agree", std::nullopt}));
    EXPECT_EQ(loaded.note, "consent migrated from settings.json to consent.json");
    const std::string expected = "{\n  \"version\": 2,\n  \"acceptedAt\": 1650000000,\n  \"text\": \"Agree\"\n}";
    EXPECT_EQ(read_bytes(file()), expected);
    EXPECT_EQ(read_bytes(backup()), expected);
}

// The migrated record's own text beats shell.consentText. Migration also takes version 1, not only
// the current one.
TEST_F(LoadConsentTest, MigrationKeepsTheRecordsOwnTextAndAnyVersion) {
    const SettingsMap settings{{"shell.consent", json::array({1, 3, "Own", "de"})}, {"shell.consentText", "Other"}};
    EXPECT_EQ(load(settings).record, (ConsentRecord{1, 3, "Own", "de"}));
}

// "[1]" is too short to be a record. A non-string shell.consentText (5) is ignored, so the text
// stays absent.
TEST_F(LoadConsentTest, MigrationAfterAnUnreadableFileExtendsTheNote) {
    write_bytes(file(), "[1]");
    const SettingsMap settings{{"shell.consent", {{"acceptedAt", 4}, {"version", 2}}}, {"shell.consentText", 5}};
    const ConsentLoad loaded = load(settings);
    EXPECT_EQ(loaded.record, (ConsentRecord{2, 4, std::nullopt, std::nullopt}));
    ASSERT_TRUE(loaded.note);
    EXPECT_THAT(*loaded.note, MatchesRegex("consent\\.json was unreadable \\(.+\\); kept as "
                                           "consent\\.corrupt-[0-9]+\\.json; consent migrated from settings\\.json"));
}

// A setting that would be refused as a record file migrates nothing: no record, no note, no files.
TEST_F(LoadConsentTest, SettingThatIsNoRecordMigratesNothing) {
    for (const json& value : {json(true), json({{"version", 2}}), json({{"version", -2}, {"acceptedAt", 1}})}) {
        const ConsentLoad loaded = load({{"shell.consent", value}});
        EXPECT_FALSE(loaded.record) << value;
        EXPECT_FALSE(loaded.note) << value;
        EXPECT_TRUE(names().empty()) << value;
    }
}

// The path names consent.json even when nothing is found, and loading creates no files.
TEST_F(LoadConsentTest, NothingAnywhereGivesNoRecordAndNoNote) {
    const ConsentLoad loaded = load();
    EXPECT_EQ(loaded.path, file());
    EXPECT_FALSE(loaded.record);
    EXPECT_FALSE(loaded.note);
    EXPECT_TRUE(names().empty());
}

}  // namespace
