/*
 * Tests how the data folder is chosen, located and published. choose_data_folder tries roaming app
 * data, then local app data, then the temporary folder, each with the app id appended. The first
 * one it can create and write to wins, and a note names every candidate it skipped; if none works,
 * the bare temporary folder is used. The shared folder and the published folder and version are
 * checked separately.
 */
#include "kelvra/paths.hpp"

#include "temp_folder.hpp"

#include "platform/testing/fake_system.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;
using platform::testing::FakeFolders;

constexpr const char* kId = "app.kelvra.dayglass";

class DataFolderChoiceTest : public ::testing::Test {
protected:
    // The bases come from a fresh temporary folder and are created, so every candidate starts out
    // usable.
    void SetUp() override {
        values_ = FakeFolders::under(dir_.path());
        fs::create_directories(*values_.roaming_app_data);
        fs::create_directories(*values_.local_app_data);
        fs::create_directories(values_.temp);
    }
    // values_ is set again on each call, so edits a test makes to values_ reach the next choice.
    kelvra::DataFolderChoice choose() {
        folders_.set(values_);
        return kelvra::choose_data_folder(folders_, kId);
    }
    // A file where the candidate's folder would go makes it unusable, whoever runs the test.
    void block(const fs::path& base) {
        // A folder left by an earlier choice is removed first, so the file can take its place.
        fs::remove_all(base / kId);
        write_bytes(base / kId, "not a folder");
    }

    TempFolder dir_;
    FakeFolders::Values values_;
    FakeFolders folders_;
};

TEST_F(DataFolderChoiceTest, FirstUsableCandidateNeedsNoNoteAndLeavesNoProbe) {
    const auto choice = choose();
    EXPECT_EQ(choice.folder, *values_.roaming_app_data / kId);
    EXPECT_FALSE(choice.note);
    EXPECT_TRUE(fs::is_directory(choice.folder));
    // Writability is tested without leaving the probe file behind.
    EXPECT_FALSE(fs::exists(choice.folder / ".write-test"));
}

TEST_F(DataFolderChoiceTest, CreatesMissingParents) {
    values_.roaming_app_data = dir_ / "deep/er/config";
    const auto choice = choose();
    EXPECT_EQ(choice.folder, dir_ / "deep/er/config" / kId);
    EXPECT_TRUE(fs::is_directory(choice.folder));
}

// Skipped candidates are listed in the note in the order tried, separated by commas.
TEST_F(DataFolderChoiceTest, FallbackNamesTheUnusableFolders) {
    block(*values_.roaming_app_data);
    auto choice = choose();
    EXPECT_EQ(choice.folder, *values_.local_app_data / kId);
    EXPECT_EQ(choice.note, "data folder fallback " + (*values_.local_app_data / kId).string() + " (unusable: " +
                               (*values_.roaming_app_data / kId).string() + ")");

    block(*values_.local_app_data);
    choice = choose();
    EXPECT_EQ(choice.folder, values_.temp / kId);
    EXPECT_EQ(choice.note, "data folder fallback " + (values_.temp / kId).string() + " (unusable: " +
                               (*values_.roaming_app_data / kId).string() + ", " +
                               (*values_.local_app_data / kId).string() + ")");
}

// An unresolved folder is skipped without a note, since it never became a candidate.
TEST_F(DataFolderChoiceTest, UnresolvedKnownFolderIsNoCandidate) {
    values_.roaming_app_data.reset();
    const auto choice = choose();
    EXPECT_EQ(choice.folder, *values_.local_app_data / kId);
    EXPECT_FALSE(choice.note);
}

TEST_F(DataFolderChoiceTest, NothingWritableFallsBackToTheBareTemporaryFolder) {
    block(*values_.roaming_app_data);
    block(*values_.local_app_data);
    block(values_.temp);
    const auto choice = choose();
    // When every candidate is blocked, the id is not appended.
    EXPECT_EQ(choice.folder, values_.temp);
    EXPECT_EQ(choice.note, "no writable data folder; using " + values_.temp.string());
}

TEST(SharedDataFolder, FollowsLocalAppDataElseTheTemporaryFolder) {
    FakeFolders folders;
    FakeFolders::Values values;
    values.temp = "/tmp/t";
    values.local_app_data_env = "/home/u/.local/share";
    folders.set(values);
    // The shared folder comes from local_app_data_env, not local_app_data, with Kelvra appended;
    // without that value the temporary folder stands in.
    EXPECT_EQ(kelvra::shared_data_folder(folders), fs::path("/home/u/.local/share/Kelvra"));
    values.local_app_data_env.reset();
    folders.set(values);
    EXPECT_EQ(kelvra::shared_data_folder(folders), fs::path("/tmp/t/Kelvra"));
}

// The published values are process-wide and set once, so one test walks through their whole life.
TEST(PublishedDataFolder, FirstPublicationWins) {
    // Before any publication, the data folder is the real temporary folder plus Kelvra and the
    // version is a question mark. The second publication is ignored.
    EXPECT_EQ(kelvra::data_folder(), platform::make_linux_folders()->temp() / "Kelvra");
    EXPECT_EQ(kelvra::published_version(), "?");
    kelvra::publish_data_folder("/srv/first", "0.3.1");
    kelvra::publish_data_folder("/srv/second", "9.9.9");
    EXPECT_EQ(kelvra::data_folder(), fs::path("/srv/first"));
    EXPECT_EQ(kelvra::published_version(), "0.3.1");
}

}  // namespace
