/*
 * Tests the user value store. One parameterized suite holds the file-backed JSON store and the
 * in-memory fake to the same rules: values read back exactly, and text longer than 511 UTF-16
 * units reads as none. Further tests cover only the JSON store: the document's shape, damaged
 * files, concurrent writers and unwritable locations. The last tests cover the fake's scripting
 * and the UTF-16 unit counter. Each test works in a new temporary folder that TearDown removes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/fake_system.hpp"
#include "platform/user_store.hpp"

namespace fs = std::filesystem;

namespace {

// A new empty folder of this test's own.
fs::path fresh_folder(const std::string& name) {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, and a failure throws
    // so the test stops before using a bad path.
    std::string pattern = (fs::temp_directory_path() / ("platform-" + name + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Builds strings of exact UTF-16 length from one repeated character.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string read_file(const fs::path& path) {
    // Reads the bytes unchanged; a missing file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The same reading and writing rules hold for the file-backed store and for the fake.
struct StoreKind {
    // Used both as the temporary folder's prefix and as the suffix of the generated test names.
    const char* name;
    std::function<std::unique_ptr<platform::UserStore>(const fs::path& folder)> make;
};

class UserStoreRules : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        folder_ = fresh_folder(GetParam().name);
        store_ = GetParam().make(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
    std::unique_ptr<platform::UserStore> store_;
};

// Value names are exact and case-sensitive. The empty name is a value of its own, and an empty
// string reads back as "" rather than none. Removing an absent value or key still succeeds.
TEST_P(UserStoreRules, ReadsBackWhatWasWrittenAndNothingElse) {
    auto& s = *store_;
    EXPECT_EQ(s.read_string("Software\\Kelvra", "Path"), std::nullopt);
    ASSERT_TRUE(s.write_string("Software\\Kelvra", "Path", "C:\\x"));
    ASSERT_TRUE(s.write_string("Software\\Kelvra", "", "default"));
    ASSERT_TRUE(s.write_string("Software\\Kelvra", "Empty", ""));
    EXPECT_EQ(s.read_string("Software\\Kelvra", "Path"), "C:\\x");
    EXPECT_EQ(s.read_string("Software\\Kelvra", ""), "default");
    EXPECT_EQ(s.read_string("Software\\Kelvra", "Empty"), "");
    EXPECT_EQ(s.read_string("Software\\Kelvra", "path"), std::nullopt);  // names are exact
    EXPECT_EQ(s.read_string("Software\\Other", "Path"), std::nullopt);

    ASSERT_TRUE(s.write_string("Software\\Kelvra", "Path", "D:\\y"));
    EXPECT_EQ(s.read_string("Software\\Kelvra", "Path"), "D:\\y");

    ASSERT_TRUE(s.remove_value("Software\\Kelvra", "Path"));
    EXPECT_EQ(s.read_string("Software\\Kelvra", "Path"), std::nullopt);
    // Removing one value leaves the key's other values in place.
    EXPECT_EQ(s.read_string("Software\\Kelvra", ""), "default");
    ASSERT_TRUE(s.remove_value("Software\\Kelvra", "Path"));  // already gone
    ASSERT_TRUE(s.remove_value("Software\\Missing", "Path"));

    ASSERT_TRUE(s.remove_key("Software\\Kelvra"));
    // Removing the key drops every value under it, including the one with the empty name.
    EXPECT_EQ(s.read_string("Software\\Kelvra", ""), std::nullopt);
    ASSERT_TRUE(s.remove_key("Software\\Kelvra"));
}

// The limit is in UTF-16 units, not bytes. A two-byte UTF-8 character counts one unit and a
// four-byte one counts two, so 255 × 2 + 1 = 511 is readable and 256 × 2 = 512 is not. Writes
// succeed whatever the length.
TEST_P(UserStoreRules, LongerValuesThanTheReaderHoldsReadAsNone) {
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"511 ASCII units", repeat("a", 511), true},
        {"512 ASCII units", repeat("a", 512), false},
        {"600 units", repeat("a", 600), false},
        {"511 two-byte characters", repeat("\xC3\xA4", 511), true},
        {"255 surrogate pairs and one unit", repeat("\xF0\x9F\x98\x80", 255) + "a", true},
        {"256 surrogate pairs", repeat("\xF0\x9F\x98\x80", 256), false},
    };
    for (const auto& c : cases) {
        // Every case writes the same K and V, so each one replaces the previous value.
        ASSERT_TRUE(store_->write_string("K", "V", c.text)) << c.what;
        const auto got = store_->read_string("K", "V");
        if (c.readable) {
            EXPECT_EQ(got, c.text) << c.what;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, UserStoreRules,
    ::testing::Values(StoreKind{"json",
                                [](const fs::path& folder) {
                                    // The file sits in a subfolder that does not exist yet, so the
                                    // store must create folders on its first write.
                                    return platform::make_json_user_store(folder / "kelvra" / "registry.json");
                                }},
                      StoreKind{"fake", [](const fs::path&) -> std::unique_ptr<platform::UserStore> {
                                    // The fake ignores the folder.
                                    return std::make_unique<platform::testing::FakeUserStore>();
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

class JsonUserStore : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fresh_folder("json");
        file_ = folder_ / "kelvra" / "registry.json";
        store_ = platform::make_json_user_store(file_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Writes the file's bytes directly, bypassing the store, to set up damaged or odd documents.
    void put_file(const std::string& bytes) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << bytes;
    }

    fs::path folder_;
    fs::path file_;
    std::unique_ptr<platform::UserStore> store_;
};

TEST_F(JsonUserStore, WritesTheDocumentShape) {
    ASSERT_TRUE(store_->write_string("Software\\A", "", "d"));
    ASSERT_TRUE(store_->write_string("Software\\A", "x", "1"));
    // Comparing parsed JSON ignores whitespace and key order. The shape is an object of keys, each
    // an object of value names mapped to strings.
    EXPECT_EQ(nlohmann::json::parse(read_file(file_)), nlohmann::json::parse(R"({"Software\\A": {"": "d", "x": "1"}})"));
    // No temporary file is left beside the document after a write.
    EXPECT_FALSE(fs::exists(fs::path(file_).concat(".tmp")));
}

TEST_F(JsonUserStore, ValuesThatAreNotTextAndDamagedFilesReadAsNone) {
    struct Case {
        const char* what;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"number", R"({"K": {"V": 5}})"},
        {"null", R"({"K": {"V": null}})"},
        {"key is not an object", R"({"K": "V"})"},
        {"document is an array", R"([{"K": {"V": "x"}}])"},
        {"truncated", R"({"K": {"V": "x")"},
        {"binary", std::string("\x00\xff\xfe{", 4)},
        {"empty", ""},
        {"invalid UTF-8 in a string", "{\"K\": {\"V\": \"\xff\"}}"},
    };
    for (const auto& c : cases) {
        put_file(c.file);
        EXPECT_EQ(store_->read_string("K", "V"), std::nullopt) << c.what;
    }
    // A non-text value next to V does not stop V from reading.
    put_file(R"({"K": {"V": "ok", "W": 1}})");
    EXPECT_EQ(store_->read_string("K", "V"), "ok");
}

TEST_F(JsonUserStore, AWriteOverADamagedFileKeepsTheDamagedCopyAside) {
    put_file("{not json");
    ASSERT_TRUE(store_->write_string("K", "V", "new"));
    EXPECT_EQ(store_->read_string("K", "V"), "new");
    // The damaged bytes are kept unchanged in a file with ".damaged" appended to the document's
    // name.
    EXPECT_EQ(read_file(fs::path(file_).concat(".damaged")), "{not json");
}

TEST_F(JsonUserStore, ChangesFromSeveralThreadsAndStoresAreAllKept) {
    // Two stores over one file. Four threads each write 10 distinct names, two threads per store,
    // and all 40 names must survive, so no write may drop names another store or thread has just
    // written.
    auto other = platform::make_json_user_store(file_);  // as another process would, through the same file
    std::vector<std::thread> writers;
    writers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            auto& s = t % 2 == 0 ? *store_ : *other;
            for (int i = 0; i < 10; ++i)
                ASSERT_TRUE(s.write_string("K", std::to_string(t) + "-" + std::to_string(i), "v"));
        });
    }
    for (auto& w : writers) w.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(store_->read_string("K", std::to_string(t) + "-" + std::to_string(i)), "v");
}

TEST_F(JsonUserStore, WithoutAFileOrAWritableFolderReadsGiveNoneAndWritesFail) {
    // An empty path gives a store that reads nothing and refuses writes.
    auto nowhere = platform::make_json_user_store({});
    EXPECT_EQ(nowhere->read_string("K", "V"), std::nullopt);
    EXPECT_FALSE(nowhere->write_string("K", "V", "x"));

    put_file("blocker");  // a file where the store's folder would have to be
    // file_ is now a regular file, so the folder this store needs cannot be created, and the error
    // text must say "cannot create".
    auto blocked = platform::make_json_user_store(file_ / "registry.json");
    const auto status = blocked->write_string("K", "V", "x");
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find("cannot create"), std::string::npos) << status.error();
    EXPECT_EQ(blocked->read_string("K", "V"), std::nullopt);
}

TEST(FakeUserStore, ScriptsNonTextValuesAndWriteFailures) {
    platform::testing::FakeUserStore store;
    store.put_non_text("K", "V");
    EXPECT_EQ(store.read_string("K", "V"), std::nullopt);
    // While a failure message is set, writes fail with exactly that text and store nothing;
    // std::nullopt clears it.
    store.fail_writes("access denied");
    const auto status = store.write_string("K", "W", "x");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "access denied");
    EXPECT_EQ(store.read_string("K", "W"), std::nullopt);
    store.fail_writes(std::nullopt);
    EXPECT_TRUE(store.write_string("K", "W", "x"));
    EXPECT_EQ(store.read_string("K", "W"), "x");
}

// One unit per character up to U+FFFF and two for a four-byte sequence. Each byte that is not part
// of a valid sequence counts one, so three bytes encoding a surrogate count three.
TEST(Utf16Units, CountsUnitsAndOneForEachStrayByte) {
    EXPECT_EQ(platform::utf16_units(""), 0U);
    EXPECT_EQ(platform::utf16_units("abc"), 3U);
    EXPECT_EQ(platform::utf16_units("\xC3\xA4\xE2\x82\xAC"), 2U);     // ä €
    EXPECT_EQ(platform::utf16_units("\xF0\x9F\x98\x80"), 2U);         // one surrogate pair
    EXPECT_EQ(platform::utf16_units("\xFF\xC3"), 2U);                 // stray and truncated bytes
    EXPECT_EQ(platform::utf16_units("\xED\xA0\x80"), 3U);             // an encoded surrogate is not UTF-8
}

}  // namespace
