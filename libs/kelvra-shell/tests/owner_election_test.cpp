/*
 * Tests the owner record and the owner lock through their public functions. The record is parsed
 * from text, written and read back, judged live against a fake process table, and removed only by
 * the pid it names. The lock tests drive try_become_owner with a fake clock, so waits show up as
 * elapsed time rather than real sleeps. The machine lock is tried first, the session lock serves
 * when the machine path can't be used, and a held or refused lock costs the whole 10-second
 * attempt.
 */
#include "kelvra/sharing/owner.hpp"

#include "fake_sharing_clock.hpp"
#include "platform/testing/fake_system.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kelvra::OwnerInfo;
using kelvra::parse_owner_text;
using kelvra::testing::TempFolder;

// Keys may come in any order, unknown keys and trailing whitespace are allowed, and a missing or
// null deviceId reads as nullopt. These are refused: a pid above 4294967295, a negative or
// fractional pid, a negative since, a missing field or wrong type, a repeated key, text after the
// object, a non-object and empty text.
TEST(OwnerRecord, ReadsTheShapeInAnyKeyOrderAndRefusesEverythingElse) {
    const OwnerInfo full{"dayglass", "Dayglass", 4242, "dev-1", 1'700'000'000};
    const OwnerInfo no_device{"dayglass", "Dayglass", 4242, std::nullopt, 1'700'000'000};
    struct Case {
        const char* text;
        std::optional<OwnerInfo> expected;
    };
    const Case cases[] = {
        {R"({"appId":"dayglass","appName":"Dayglass","pid":4242,"deviceId":"dev-1","since":1700000000})", full},
        {"\xEF\xBB\xBF{\"since\":1700000000,\"deviceId\":\"dev-1\",\"pid\":4242,\"appName\":\"Dayglass\","
         "\"appId\":\"dayglass\",\"extra\":[1]}  \n",
         full},
        {R"({"appId":"dayglass","appName":"Dayglass","pid":4242,"since":1700000000})", no_device},
        {R"({"appId":"dayglass","appName":"Dayglass","pid":4242,"deviceId":null,"since":1700000000})", no_device},
        {R"({"appId":"dayglass","appName":"Dayglass","pid":4294967295,"since":0})",
         OwnerInfo{"dayglass", "Dayglass", 4294967295u, std::nullopt, 0}},
        {R"({"appId":"dayglass","appName":"Dayglass","pid":4294967296,"since":1})", std::nullopt},
        {R"({"appId":"dayglass","appName":"Dayglass","pid":-1,"since":1})", std::nullopt},
        {R"({"appId":"dayglass","appName":"Dayglass","pid":1.5,"since":1})", std::nullopt},
        {R"({"appId":"dayglass","appName":"Dayglass","since":1})", std::nullopt},
        {R"({"appId":"dayglass","pid":1,"since":1})", std::nullopt},
        {R"({"appId":7,"appName":"Dayglass","pid":1,"since":1})", std::nullopt},
        {R"({"appId":"dayglass","appName":"Dayglass","pid":1,"since":1,"deviceId":5})", std::nullopt},
        {R"({"appId":"dayglass","appName":"Dayglass","pid":1,"since":-5})", std::nullopt},
        {R"({"appId":"a","appId":"b","appName":"Dayglass","pid":1,"since":1})", std::nullopt},
        {R"({"appId":"dayglass","appName":"Dayglass","pid":1,"since":1} x)", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"", std::nullopt},
    };
    // Streaming the text names the failing row, since every row runs inside this one test.
    for (const Case& c : cases) EXPECT_EQ(parse_owner_text(c.text), c.expected) << c.text;
}

// The expected bytes fix the layout: two-space indent, keys in declared order, an absent deviceId
// written as null and no final newline; reading the file back must give the same OwnerInfo.
TEST(OwnerRecord, IsWrittenInItsDeclaredKeyOrderAndReadBack) {
    TempFolder folder;
    const auto path = folder / "shared" / "sharing-owner.json";
    const OwnerInfo info{"dayglass", "Dayglass", 77, std::nullopt, 1'700'000'123};
    kelvra::write_owner_file(path, info);
    EXPECT_EQ(kelvra::testing::read_bytes(path),
              "{\n  \"appId\": \"dayglass\",\n  \"appName\": \"Dayglass\",\n  \"pid\": 77,\n  \"deviceId\": null,\n"
              "  \"since\": 1700000123\n}");
    EXPECT_EQ(kelvra::read_owner_file(path), info);
}

// A missing file is not live, and neither is a record whose pid the fake table doesn't hold; once
// 900 is put there, the record is returned. Pid 0 is never put in the table, so that last record
// is not live.
TEST(OwnerRecord, IsLiveOnlyWhileItsProcessRuns) {
    TempFolder folder;
    const auto path = folder / "sharing-owner.json";
    platform::testing::FakeProcesses processes;
    EXPECT_FALSE(kelvra::live_owner_info(path, processes));
    kelvra::write_owner_file(path, OwnerInfo{"other", "Other", 900, "dev", 1});
    EXPECT_FALSE(kelvra::live_owner_info(path, processes));
    processes.put_process(900, "/usr/bin/anything");
    EXPECT_EQ(kelvra::live_owner_info(path, processes)->app_name, "Other");
    kelvra::write_owner_file(path, OwnerInfo{"other", "Other", 0, "dev", 1});
    EXPECT_FALSE(kelvra::live_owner_info(path, processes));
}

// Only a matching pid removes the file, and a call made after the file is gone must pass quietly.
TEST(OwnerRecord, IsForgottenOnlyByTheProcessItNames) {
    TempFolder folder;
    const auto path = folder / "sharing-owner.json";
    kelvra::write_owner_file(path, OwnerInfo{"other", "Other", 900, std::nullopt, 1});
    kelvra::forget_owner_record(path, 4242);
    EXPECT_TRUE(std::filesystem::exists(path));
    kelvra::forget_owner_record(path, 900);
    EXPECT_FALSE(std::filesystem::exists(path));
    kelvra::forget_owner_record(path, 900);  // nothing to forget
}

// Only the session lock's folder is made here, so each test chooses whether the machine lock's
// folder exists; the sleep hook counts fake sleeps.
class OwnerLocks : public ::testing::Test {
protected:
    OwnerLocks() {
        std::filesystem::create_directories(paths_.local.parent_path());
        clock_.on_sleep = [this] { ++sleeps_; };
    }
    TempFolder folder_;
    kelvra::OwnerLockPaths paths_{folder_ / "tmp" / "owner.lock", folder_ / "run" / "owner.lock"};
    kelvra::testing::FakeSharingClock clock_;
    int sleeps_ = 0;
};

// A held lock is not taken: the second attempt gives up after the full 10 fake seconds, and after
// release a fresh attempt succeeds.
TEST_F(OwnerLocks, ExactlyOneHolderAndTheOtherWaitsItsTenSeconds) {
    std::filesystem::create_directories(paths_.global.parent_path());
    auto first = kelvra::try_become_owner(paths_, clock_);
    ASSERT_TRUE(first);
    EXPECT_EQ(clock_.elapsed(), 0ms);
    EXPECT_FALSE(kelvra::try_become_owner(paths_, clock_));
    EXPECT_EQ(clock_.elapsed(), 10s);
    // Released by its holder (or by the kernel when the holder dies): the next attempt gets it.
    kelvra::release_owner_mutex(std::move(*first));
    EXPECT_TRUE(kelvra::try_become_owner(paths_, clock_));
}

TEST_F(OwnerLocks, AHolderThatEndsMidWaitHandsOverAtTheNextStep) {
    std::filesystem::create_directories(paths_.global.parent_path());
    std::optional<kelvra::OwnerLock> first = kelvra::try_become_owner(paths_, clock_);
    ASSERT_TRUE(first);
    // The hook runs after each fake sleep and drops the lock once 3 seconds have passed. The
    // waiting attempt retries after that sleep and stops there, so it costs 3 seconds, not 10.
    clock_.on_sleep = [&] {
        if (clock_.elapsed() >= 3s) first.reset();  // closing the file drops the lock, as a death does
    };
    EXPECT_TRUE(kelvra::try_become_owner(paths_, clock_));
    EXPECT_EQ(clock_.elapsed(), 3s);
}

// With no folder for the machine lock, the session lock file is created and held, so a second
// attempt fails.
TEST_F(OwnerLocks, TheSessionLockServesWhenTheMachineLockCannotBeMade) {
    // The machine lock's folder does not exist: not a refusal, so the session's lock is used.
    auto first = kelvra::try_become_owner(paths_, clock_);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::exists(paths_.local));
    EXPECT_FALSE(kelvra::try_become_owner(paths_, clock_));
}

// A file with no permissions is a refusal, not a missing path: the full 10 seconds pass and no
// session lock file is made. Root passes permission checks, hence the skip.
TEST_F(OwnerLocks, ARefusedMachineLockCostsTenSecondsAndIsNotOwner) {
    if (::geteuid() == 0) GTEST_SKIP() << "root is never refused";
    std::filesystem::create_directories(paths_.global.parent_path());
    kelvra::testing::write_bytes(paths_.global, "");
    std::filesystem::permissions(paths_.global, std::filesystem::perms::none);
    EXPECT_FALSE(kelvra::try_become_owner(paths_, clock_));
    EXPECT_EQ(clock_.elapsed(), 10s);
    EXPECT_FALSE(std::filesystem::exists(paths_.local));
}

// Whatever stands at the machine lock's path, an attempt neither follows it nor waits on it: what is not a
// regular file is said and gives way to the session's lock.
TEST_F(OwnerLocks, ALinkOrAFifoAtTheMachineLockIsNeverUsedAndIsSaid) {
    std::filesystem::create_directories(paths_.global.parent_path());
    const struct {
        const char* name;
        std::function<void()> plant;
        const char* reason;
    } cases[] = {
        {"symbolic link", [&] { std::filesystem::create_symlink(folder_ / "elsewhere", paths_.global); }, "a symbolic link"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(paths_.global.c_str(), 0644), 0); }, "not a regular file"},
        {"folder", [&] { std::filesystem::create_directory(paths_.global); }, "Is a directory"},
    };
    // Both paths are cleared so each case starts alone; remove_all at the end also clears the
    // planted folder.
    for (const auto& c : cases) {
        std::filesystem::remove(paths_.global);
        std::filesystem::remove(paths_.local);
        c.plant();
        std::vector<std::pair<std::filesystem::path, std::string>> notes;
        const auto before = clock_.elapsed();
        auto lock = kelvra::try_become_owner(paths_, clock_, [&](const auto& path, const auto& reason) {
            notes.emplace_back(path, reason);
        });
        EXPECT_TRUE(lock) << c.name;  // the session's lock serves instead, at once
        EXPECT_EQ(clock_.elapsed(), before) << c.name;
        EXPECT_TRUE(std::filesystem::exists(paths_.local)) << c.name;
        // The link's target is never created, which shows the attempt did not open the file
        // through the link.
        EXPECT_FALSE(std::filesystem::exists(folder_ / "elsewhere")) << c.name;
        ASSERT_EQ(notes.size(), 1u) << c.name;
        EXPECT_EQ(notes[0].first, paths_.global);
        EXPECT_EQ(notes[0].second, c.reason);
        std::filesystem::remove_all(paths_.global);
    }
}

// A fifo at the machine path and a link at the session path leave no usable lock. That gives one
// note for each path and the whole 10-second wait.
TEST_F(OwnerLocks, NoUsableLockCostsTheWholeAttemptAndIsNotOwner) {
    std::filesystem::create_directories(paths_.global.parent_path());
    ASSERT_EQ(::mkfifo(paths_.global.c_str(), 0644), 0);
    std::filesystem::create_symlink(folder_ / "elsewhere", paths_.local);
    int notes = 0;
    EXPECT_FALSE(kelvra::try_become_owner(paths_, clock_, [&](const auto&, const auto&) { ++notes; }));
    EXPECT_EQ(clock_.elapsed(), 10s);
    EXPECT_EQ(notes, 2);
}

TEST_F(OwnerLocks, TheMachineLockIsReadableByEveryUserWhateverTheUmask) {
    std::filesystem::create_directories(paths_.global.parent_path());
    // Under umask 077 a new file would get 0600, so a mode of 0644 shows the attempt sets the mode
    // itself; the umask is restored before any assertion can end the test.
    const mode_t previous = ::umask(077);
    auto lock = kelvra::try_become_owner(paths_, clock_);
    ::umask(previous);
    ASSERT_TRUE(lock);
    struct stat info {};
    ASSERT_EQ(::stat(paths_.global.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    lock.reset();

    // A file of ours that an earlier start left narrower is mended.
    ASSERT_EQ(::chmod(paths_.global.c_str(), 0600), 0);
    // A lock file left at 0600 is widened back to 0644 when it is taken again.
    EXPECT_TRUE(kelvra::try_become_owner(paths_, clock_));
    ASSERT_EQ(::stat(paths_.global.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

}  // namespace
