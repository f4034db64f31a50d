/*
 * Tests the settings file: its canonical text, strict JSON reading, loading with recovery through
 * settings.bak.json, and the store that writes changes through. read_json_file accepts only one
 * JSON object, and load_settings builds on it. A good file refreshes the backup, while an
 * unreadable file is kept aside as a settings.corrupt copy and, like a missing one, is rebuilt
 * from a usable backup. SettingsStore keeps values in memory, and set and remove rewrite the file.
 */
#include "kelvra/settings.hpp"

#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelvra::SettingsLoad;
using kelvra::SettingsMap;
using kelvra::SettingsStore;
using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;
using nlohmann::json;
using ::testing::MatchesRegex;

// Returns 0 when stat fails; comparing inodes shows whether a file was replaced or left alone.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Keys come out in byte order. The underscore sorts before lowercase letters, and idleMin sorts
// before ignoredApps because d precedes g, so the new key lands between the two. The set alone
// writes the file.
TEST(SettingsFile, IdleMinutesLandBetweenUnderscoreKeysAndIgnoredApps) {
    TempFolder dir;
    SettingsStore store(SettingsLoad{dir / "settings.json",
                                     {{"_lastSeenDate", "2024-05-06"},
                                      {"ignoredApps", json::array({{{"exe", "game.exe"}, {"name", "Game"}}})}},
                                     std::nullopt});
    kelvra::settings_set(store, "idleMin", 5);
    EXPECT_EQ(read_bytes(dir / "settings.json"),
              "{\n"
              "  \"_lastSeenDate\": \"2024-05-06\",\n"
              "  \"idleMin\": 5,\n"
              "  \"ignoredApps\": [\n"
              "    {\n"
              "      \"exe\": \"game.exe\",\n"
              "      \"name\": \"Game\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

// An empty map is exactly {}. The value 4.0 keeps its decimal part, so it stays distinct from an
// integer, and non-ASCII text is written raw rather than escaped.
TEST(SettingsFile, KeepsNumberFormsEmptyContainersAndUnicode) {
    EXPECT_EQ(kelvra::settings_file_text({}), "{}");
    const SettingsMap values{{"a", 3}, {"b", 2.5}, {"c", 4.0}, {"d", json::array()}, {"e", json::object()},
                             {"f", "Zoë ✓"}, {"g", nullptr}, {"h", -7}, {"\xC3\xA9", true}};
    EXPECT_EQ(kelvra::settings_file_text(values),
              "{\n  \"a\": 3,\n  \"b\": 2.5,\n  \"c\": 4.0,\n  \"d\": [],\n  \"e\": {},\n  \"f\": \"Zoë ✓\",\n"
              "  \"g\": null,\n  \"h\": -7,\n  \"\xC3\xA9\": true\n}");
}

// Whitespace and a leading byte prefix around the object are allowed, a repeated key keeps its
// last value, and numbers keep the full unsigned and signed 64-bit ranges.
TEST(ReadJsonFile, LoadsOneObject) {
    TempFolder dir;
    const struct {
        const char* bytes;
        SettingsMap expected;
    } cases[] = {
        {"{}", {}},
        {" \t\r\n{\"a\": 1} \n", {{"a", 1}}},
        {"\xEF\xBB\xBF{\"a\": true}", {{"a", true}}},
        {"{\"a\": 1, \"a\": [2]}", {{"a", json::array({2})}}},  // the last value wins
        {"{\"big\": 18446744073709551615, \"neg\": -9223372036854775808, \"huge\": 1e300}",
         {{"big", 18446744073709551615ULL}, {"neg", INT64_MIN}, {"huge", 1e300}}},
    };
    for (const auto& c : cases) {
        write_bytes(dir / "s.json", c.bytes);
        const auto load = kelvra::read_json_file(dir / "s.json");
        ASSERT_TRUE(load.is_loaded()) << c.bytes << ": " << load.error;
        EXPECT_EQ(json(load.value), json(c.expected)) << c.bytes;
    }
}

// Anything but one well-formed object is refused with a non-empty error. That covers other
// top-level types, a doubled prefix, trailing text, a number beyond double range, an invalid
// string byte, an embedded NUL, nesting 201 levels deep and comments.
TEST(ReadJsonFile, RefusesEverythingElse) {
    TempFolder dir;
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string cases[] = {
        "",
        "   \n",
        "\xEF\xBB\xBF",
        "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        "[]",
        "null",
        "42",
        "\"text\"",
        "true",
        "{",
        "{\"a\": }",
        "{\"a\": 1,}",
        "{} x",
        "{}{}",
        "{\"a\": 1e400}",
        "{\"a\": \"\xFF\"}",
        std::string("{\"a\": 1}\0", 9),
        "\x00\x01\x02\xFF\xFE",
        "{\"a\": " + deep + "}",
        "{// comment\n}",
    };
    for (const auto& bytes : cases) {
        write_bytes(dir / "s.json", bytes);
        const auto load = kelvra::read_json_file(dir / "s.json");
        EXPECT_TRUE(load.is_unreadable()) << bytes;
        EXPECT_FALSE(load.error.empty()) << bytes;
    }
    write_bytes(dir / "s.json", "[]");
    // For a top-level array the error text is checked word for word.
    EXPECT_EQ(kelvra::read_json_file(dir / "s.json").error, "type must be object, but is array");
}

TEST(ReadJsonFile, AcceptsNestingOf128LevelsAndNoDeeper) {
    TempFolder dir;
    // The outer object counts as a level, so 127 arrays make 128 levels and load, while 128 arrays
    // make 129 and are refused.
    const auto nested = [](int arrays) {
        return "{\"a\": " + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    write_bytes(dir / "s.json", nested(127));
    EXPECT_TRUE(kelvra::read_json_file(dir / "s.json").is_loaded());
    write_bytes(dir / "s.json", nested(128));
    EXPECT_EQ(kelvra::read_json_file(dir / "s.json").error, "JSON nested deeper than 128 levels");
}

// The index checks below rely on names() returning names sorted, which puts settings.bak.json,
// then the corrupt copy, then settings.json.
class StateLoadTest : public ::testing::Test {
protected:
    fs::path file() const { return dir_ / "settings.json"; }
    fs::path backup() const { return dir_ / "settings.bak.json"; }
    std::vector<std::string> names() const { return kelvra::testing::file_names(dir_.path()); }
    TempFolder dir_;
};

// A first start reports the settings path with no values and no note, and creates no file, not
// even a backup.
TEST_F(StateLoadTest, FirstStartHasNothingToLoadAndWritesNothing) {
    const SettingsLoad load = kelvra::load_settings(dir_.path());
    EXPECT_EQ(load.path, file());
    EXPECT_TRUE(load.values.empty());
    EXPECT_FALSE(load.note);
    EXPECT_TRUE(names().empty());
}

// The backup is refreshed with the file's exact bytes, prefix included, and the settings file
// itself is not rewritten.
TEST_F(StateLoadTest, GoodFileRefreshesTheBackupByteForByte) {
    const std::string bytes = "\xEF\xBB\xBF{\"paused\":true}";
    write_bytes(file(), bytes);
    write_bytes(backup(), "{\"paused\": false}");
    const SettingsLoad load = kelvra::load_settings(dir_.path());
    EXPECT_EQ(json(load.values), json({{"paused", true}}));
    EXPECT_FALSE(load.note);
    EXPECT_EQ(read_bytes(backup()), bytes);
    EXPECT_EQ(read_bytes(file()), bytes);
}

TEST_F(StateLoadTest, GoodFileWithIdenticalBackupWritesNothing) {
    write_bytes(file(), "{\"a\": 1}");
    write_bytes(backup(), "{\"a\": 1}");
    // An unchanged inode shows the identical backup was not rewritten, and the listing shows no
    // leftover temporary file.
    const ino_t before = inode_of(backup());
    (void)kelvra::load_settings(dir_.path());
    EXPECT_EQ(inode_of(backup()), before);
    EXPECT_EQ((names()), (std::vector<std::string>{"settings.bak.json", "settings.json"}));
}

TEST_F(StateLoadTest, GoodFileWithUnreadableBackupReplacesIt) {
    write_bytes(file(), "{\"a\": 1}");
    write_bytes(backup(), "garbage");
    (void)kelvra::load_settings(dir_.path());
    EXPECT_EQ(read_bytes(backup()), "{\"a\": 1}");
}

// Each round clears the folder first. The restored file is rewritten in canonical form from the
// backup's values, not copied byte for byte, while the corrupt copy keeps the bad bytes exactly
// and the note names it.
TEST_F(StateLoadTest, UnreadableFileIsSetAsideAndRestoredFromTheBackup) {
    for (const char* bad : {"[]", "null", "42", ""}) {
        for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
        write_bytes(file(), bad);
        write_bytes(backup(), "{\"idleMin\":4,\"paused\":true}");
        const SettingsLoad load = kelvra::load_settings(dir_.path());

        EXPECT_EQ(json(load.values), json({{"idleMin", 4}, {"paused", true}})) << bad;
        EXPECT_EQ(read_bytes(file()), "{\n  \"idleMin\": 4,\n  \"paused\": true\n}") << bad;
        ASSERT_TRUE(load.note) << bad;
        EXPECT_THAT(*load.note, MatchesRegex("settings\\.json was unreadable \\(.+\\); kept as "
                                             "settings\\.corrupt-[0-9]+\\.json; restored from settings\\.bak\\.json"));
        const std::vector<std::string> files = names();
        ASSERT_EQ(files.size(), 3u) << bad;
        EXPECT_THAT(files[1], MatchesRegex("settings\\.corrupt-[0-9]+\\.json"));
        EXPECT_NE(load.note->find(files[1]), std::string::npos);
        EXPECT_EQ(read_bytes(dir_ / files[1]), bad);
    }
}

// A backup that is not an object is no use. Values start empty, the backup stays untouched, and no
// new settings file is written.
TEST_F(StateLoadTest, UnreadableFileWithoutUsableBackupStartsEmpty) {
    write_bytes(file(), "{\"a\":");
    write_bytes(backup(), "[1]");
    const SettingsLoad load = kelvra::load_settings(dir_.path());
    EXPECT_TRUE(load.values.empty());
    ASSERT_TRUE(load.note);
    EXPECT_THAT(*load.note, MatchesRegex("settings\\.json was unreadable \\(.+\\); kept as "
                                         "settings\\.corrupt-[0-9]+\\.json"));
    EXPECT_EQ(read_bytes(backup()), "[1]");
    EXPECT_FALSE(fs::exists(file()));
}

// A missing file is rebuilt in canonical form from the backup, which is itself left as it was.
TEST_F(StateLoadTest, MissingFileIsRestoredFromTheBackup) {
    write_bytes(backup(), "{\"retentionDays\":30}");
    const SettingsLoad load = kelvra::load_settings(dir_.path());
    EXPECT_EQ(json(load.values), json({{"retentionDays", 30}}));
    EXPECT_EQ(load.note, "settings.json was missing; restored from settings.bak.json");
    EXPECT_EQ(read_bytes(file()), "{\n  \"retentionDays\": 30\n}");
    EXPECT_EQ(read_bytes(backup()), "{\"retentionDays\":30}");
}

// The note carries the OS message and error code for the folder.
TEST_F(StateLoadTest, FolderInPlaceOfTheFileIsSetAsideAndRestored) {
    fs::create_directory(file());  // cannot be read, but can be moved aside
    write_bytes(backup(), "{\"a\":1}");
    const SettingsLoad load = kelvra::load_settings(dir_.path());
    EXPECT_EQ(json(load.values), json({{"a", 1}}));
    ASSERT_TRUE(load.note);
    EXPECT_THAT(*load.note, MatchesRegex("settings\\.json was unreadable \\(Is a directory \\(os error 21\\)\\); kept as "
                                         "settings\\.corrupt-[0-9]+\\.json; restored from settings\\.bak\\.json"));
}

// Each test starts with an empty store backed by a file that does not exist yet.
class StoreTest : public ::testing::Test {
protected:
    TempFolder dir_;
    SettingsStore store_{SettingsLoad{dir_ / "settings.json", {}, std::nullopt}};
};

// Removing a missing key still rewrites the file, and after removal the key reads as absent.
TEST_F(StoreTest, RemovingAMissingKeyStillRewritesTheFile) {
    kelvra::settings_remove(store_, "nothing");
    EXPECT_EQ(read_bytes(dir_ / "settings.json"), "{}");
    kelvra::settings_set(store_, "paused", true);
    kelvra::settings_remove(store_, "paused");
    EXPECT_EQ(read_bytes(dir_ / "settings.json"), "{}");
    EXPECT_FALSE(kelvra::settings_get(store_, "paused"));
}

// Eight threads each set 6 distinct keys, 48 in all. The file must hold all 48 and equal the
// in-memory snapshot, so no concurrent write is lost or overwritten by an older one.
TEST_F(StoreTest, ConcurrentSetsAllReachTheFile) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 6; ++i) kelvra::settings_set(store_, "k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    }
    for (auto& th : threads) th.join();
    const auto load = kelvra::read_json_file(dir_ / "settings.json");
    ASSERT_TRUE(load.is_loaded());
    EXPECT_EQ(load.value.size(), 48u);
    EXPECT_EQ(load.value, store_.snapshot());
}

// A regular file named blocked stands where the folder should be, so the save fails. The set must
// not throw, and the value stays readable from memory.
TEST_F(StoreTest, FailedSaveKeepsTheValueInMemory) {
    write_bytes(dir_ / "blocked", "");
    SettingsStore store(SettingsLoad{dir_ / "blocked/settings.json", {}, std::nullopt});
    kelvra::settings_set(store, "idleMin", 7);
    EXPECT_EQ(kelvra::settings_get_u64(store, "idleMin"), 7u);
}

// Typed reads give nullopt for a value of another type: only a JSON bool is a bool, only a
// non-negative integer is a u64 (5.0 is not), and null is not a string. settings_get still returns
// a stored null, which is how it differs from an absent key.
TEST_F(StoreTest, TypedReadsTreatOtherTypesAsMissing) {
    SettingsStore store(SettingsLoad{dir_ / "settings.json",
                                     {{"bool", true}, {"int", 5}, {"neg", -1}, {"float", 5.0}, {"text", "x"},
                                      {"null", nullptr}},
                                     std::nullopt});
    EXPECT_EQ(kelvra::settings_get_bool(store, "bool"), true);
    EXPECT_EQ(kelvra::settings_get_bool(store, "int"), std::nullopt);
    EXPECT_EQ(kelvra::settings_get_bool(store, "absent"), std::nullopt);
    EXPECT_EQ(kelvra::settings_get_u64(store, "int"), 5u);
    EXPECT_EQ(kelvra::settings_get_u64(store, "neg"), std::nullopt);
    EXPECT_EQ(kelvra::settings_get_u64(store, "float"), std::nullopt);
    EXPECT_EQ(kelvra::settings_get_u64(store, "text"), std::nullopt);
    EXPECT_EQ(kelvra::settings_get_string(store, "text"), "x");
    EXPECT_EQ(kelvra::settings_get_string(store, "null"), std::nullopt);
    EXPECT_EQ(kelvra::settings_get(store, "null"), json(nullptr));
}

// Only keys that start with shell. exactly are reserved; the dot is required and case matters.
TEST(SettingsKeys, ShellPrefixIsReserved) {
    EXPECT_TRUE(kelvra::is_reserved_setting_key("shell.language"));
    EXPECT_TRUE(kelvra::is_reserved_setting_key("shell."));
    EXPECT_FALSE(kelvra::is_reserved_setting_key("shell"));
    EXPECT_FALSE(kelvra::is_reserved_setting_key("idleMin"));
    EXPECT_FALSE(kelvra::is_reserved_setting_key("Shell.language"));
}

}  // namespace
