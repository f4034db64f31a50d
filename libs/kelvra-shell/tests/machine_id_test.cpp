/*
 * Tests read_machine_id, which reads an id from local/Kelvra/machine-id under the fake local app
 * data folder. A stored UUID in one of the accepted spellings is returned trimmed, and the file is
 * left untouched. A missing or unaccepted value is replaced by a fresh lower-case version 4 UUID,
 * which is written back, and created is set. When the file cannot be written, every call yields a
 * different fresh id.
 */
#include "kelvra/machine_id.hpp"

#include "temp_folder.hpp"

#include "platform/testing/fake_system.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;
using platform::testing::FakeFolders;
using ::testing::MatchesRegex;

// The third group starts with the version digit 4, and the fourth group starts with 8, 9, a or b.
constexpr const char* kFreshId = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class MachineIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Setting the local app data folder explicitly fixes the id file at
        // dir/local/Kelvra/machine-id.
        FakeFolders::Values values = FakeFolders::under(dir_.path());
        values.local_app_data_env = dir_ / "local";
        folders_.set(values);
    }
    fs::path file() const { return dir_ / "local/Kelvra/machine-id"; }

    TempFolder dir_;
    FakeFolders folders_;
};

TEST_F(MachineIdTest, MissingFileGetsANewLowerCaseVersion4Id) {
    const kelvra::MachineId first = kelvra::read_machine_id(folders_);
    EXPECT_TRUE(first.created);
    EXPECT_THAT(first.id, MatchesRegex(kFreshId));
    EXPECT_EQ(read_bytes(file()), first.id);

    const kelvra::MachineId again = kelvra::read_machine_id(folders_);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.id, first.id);
}

TEST_F(MachineIdTest, StoredUuidIsReturnedTrimmedAndUnchanged) {
    const struct {
        const char* stored;
        const char* id;
    } cases[] = {
        {"6F9619FF-8B86-D011-B42D-00CF4FC964FF\r\n", "6F9619FF-8B86-D011-B42D-00CF4FC964FF"},
        {"  6f9619ff8b86d011b42d00cf4fc964ff\t", "6f9619ff8b86d011b42d00cf4fc964ff"},
        {"{6f9619ff-8b86-d011-b42d-00cf4fc964ff}", "{6f9619ff-8b86-d011-b42d-00cf4fc964ff}"},
        {"urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff", "urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff"},
        {"\xC2\xA0" "6f9619ff-8b86-d011-b42d-00cf4fc964ff" "\xE3\x80\x80",
         "6f9619ff-8b86-d011-b42d-00cf4fc964ff"},
    };
    for (const auto& c : cases) {
        fs::create_directories(file().parent_path());
        write_bytes(file(), c.stored);
        const kelvra::MachineId got = kelvra::read_machine_id(folders_);
        EXPECT_EQ(got.id, c.id) << c.stored;
        EXPECT_FALSE(got.created) << c.stored;
        // Even with whitespace present, the stored bytes are not rewritten.
        EXPECT_EQ(read_bytes(file()), c.stored);
    }
}

TEST_F(MachineIdTest, AnythingElseIsReplacedByANewId) {
    // The rejected values are: too short, a non-hex digit, a misplaced hyphen, braces around bare
    // hex, an upper-case URN prefix, trailing text, an invalid UTF-8 lead byte, and empty.
    const char* cases[] = {
        "hello",
        "",
        "6f9619ff-8b86-d011-b42d-00cf4fc964f",
        "6f9619ff-8b86-d011-b42d-00cf4fc964fg",
        "6f9619ff8b86-d011-b42d-00cf4fc964ff-",
        "{6f9619ff8b86d011b42d00cf4fc964ff}",
        "URN:UUID:6f9619ff-8b86-d011-b42d-00cf4fc964ff",
        "6f9619ff-8b86-d011-b42d-00cf4fc964ff x",
        "\xFF" "6f9619ff-8b86-d011-b42d-00cf4fc964ff",
    };
    for (const char* stored : cases) {
        fs::create_directories(file().parent_path());
        write_bytes(file(), stored);
        const kelvra::MachineId got = kelvra::read_machine_id(folders_);
        EXPECT_TRUE(got.created) << stored;
        EXPECT_THAT(got.id, MatchesRegex(kFreshId));
        EXPECT_EQ(read_bytes(file()), got.id);
    }
}

TEST_F(MachineIdTest, UnwritableSharedFolderGivesAFreshIdEachTime) {
    // A file where the local folder belongs makes creating Kelvra/machine-id fail, so nothing is
    // stored between calls.
    write_bytes(dir_ / "local", "a file where the folder should be");
    const kelvra::MachineId a = kelvra::read_machine_id(folders_);
    const kelvra::MachineId b = kelvra::read_machine_id(folders_);
    EXPECT_TRUE(a.created);
    EXPECT_TRUE(b.created);
    EXPECT_NE(a.id, b.id);
}

}  // namespace
