/*
 * Checks the file helpers: sibling names, dropping one leading mark, and reading with missing and
 * unreadable told apart. It also checks atomic_write and its private-temporary-name variant,
 * including failures, a full disk and two writers at once. Each case that writes works in a
 * TempFolder, and most count the folder's entries afterwards to show that no temporary file was
 * left.
 */
#include "kelvra/files.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;

// The last extension gives way to the suffix, and a trailing slash is ignored. A leading-dot name,
// or one without an extension, keeps its whole name. Where no usable name is left, as for '/', ''
// or '/data/..', the stem 'settings' is used.
TEST(SiblingPath, PutsStemAndSuffixInTheSameFolder) {
    const struct {
        const char* path;
        const char* suffix;
        const char* expected;
    } cases[] = {
        {"/data/settings.json", ".bak.json", "/data/settings.bak.json"},
        {"/data/consent.json", ".tmp", "/data/consent.tmp"},
        {"/data/settings.json", ".corrupt-1700000000.json", "/data/settings.corrupt-1700000000.json"},
        {"/data/archive.tar.gz", ".tmp", "/data/archive.tar.tmp"},
        {"/data/.hidden", ".tmp", "/data/.hidden.tmp"},
        {"/data/noext", ".tmp", "/data/noext.tmp"},
        {"/data/trailing.", ".tmp", "/data/trailing.tmp"},
        {"relative.json", ".tmp", "relative.tmp"},
        {"/data/sub/", ".tmp", "/data/sub.tmp"},
        {"/data/..", ".tmp", "/data/../settings.tmp"},
        {"/", ".tmp", "/settings.tmp"},
        {"", ".tmp", "settings.tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelvra::sibling_path(c.path, c.suffix), fs::path(c.expected)) << c.path;
    }
}

TEST(SiblingPath, ReplacesInvalidUtf8InTheStem) {
    // An invalid byte in the stem is replaced by a valid three-byte sequence.
    EXPECT_EQ(kelvra::sibling_path("/data/a\xFF" "b.json", ".tmp"), fs::path("/data/a\xEF\xBF\xBD" "b.tmp"));
}

TEST(StripBom, DropsExactlyOneLeadingMark) {
    // Only the first of two marks goes; two bytes of a mark, or a mark after other bytes, stay.
    EXPECT_EQ(kelvra::strip_bom("\xEF\xBB\xBF\xEF\xBB\xBF{"), "\xEF\xBB\xBF{");
    EXPECT_EQ(kelvra::strip_bom("\xEF\xBB\xBF"), "");
    EXPECT_EQ(kelvra::strip_bom("\xEF\xBB"), "\xEF\xBB");
    EXPECT_EQ(kelvra::strip_bom("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
    EXPECT_EQ(kelvra::strip_bom(""), "");
}

TEST(ReadFileBytes, TellsMissingFromUnreadable) {
    TempFolder dir;
    EXPECT_TRUE(kelvra::read_file_bytes(dir / "absent").is_missing());

    // A folder exists but cannot be read as bytes, so it reports unreadable rather than missing,
    // with the system's 'os error' text.
    const auto folder = kelvra::read_file_bytes(dir.path());
    ASSERT_TRUE(folder.is_unreadable());
    EXPECT_NE(folder.error.find("os error"), std::string::npos) << folder.error;

    // The length is passed so that the embedded zero byte is part of the content.
    write_bytes(dir / "f", std::string("a\0b", 3));
    const auto file = kelvra::read_file_bytes(dir / "f");
    ASSERT_TRUE(file.is_loaded());
    EXPECT_EQ(file.value, std::string("a\0b", 3));
}

TEST(AtomicWrite, CreatesParentsAndReplacesTheTarget) {
    TempFolder dir;
    const fs::path target = dir / "a/b/state.json";
    ASSERT_TRUE(kelvra::atomic_write(target, "first").ok());
    EXPECT_EQ(read_bytes(target), "first");
    ASSERT_TRUE(kelvra::atomic_write(target, "second, longer").ok());
    EXPECT_EQ(read_bytes(target), "second, longer");
    ASSERT_TRUE(kelvra::atomic_write(target, "").ok());
    EXPECT_EQ(read_bytes(target), "");
    // The shared temporary name is the target's sibling with '.tmp', and it must be gone after
    // each write.
    EXPECT_FALSE(fs::exists(dir / "a/b/state.tmp"));
}

TEST(AtomicWrite, UnmakeableParentFailsWithoutCreatingTheTemporaryFile) {
    TempFolder dir;
    write_bytes(dir / "blocker", "a file where a folder should be");
    // The parent cannot be made because a file stands where it would go; that file must be left as
    // it was.
    const auto status = kelvra::atomic_write(dir / "blocker/sub/state.json", "x");
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("os error"), std::string::npos) << status.error();
    EXPECT_EQ(read_bytes(dir / "blocker"), "a file where a folder should be");
}

TEST(AtomicWrite, PrivateTemporaryNamesAreReadBack) {
    // A private temporary name is '<stem>.tmp-<pid>-<count>'; this one uses the process's own pid
    // and count 7.
    const std::string own = "2025-03-20.tmp-" + std::to_string(::getpid()) + "-7";
    const auto parsed = kelvra::parse_private_temp_name(own);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->stem, "2025-03-20");
    EXPECT_EQ(parsed->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(kelvra::parse_private_temp_name("a.b.tmp-12-0")->stem, "a.b");
    // Rejected: other suffixes, an empty stem, a missing or empty pid or count, non-digits, and a
    // pid too large for 32 bits.
    for (const char* other : {"2025-03-20.json", "2025-03-20.tmp", "2025-03-20.json.tmp", ".tmp-1-2", "x.tmp-1-",
                              "x.tmp--2", "x.tmp-1x-2", "x.tmp-1-2x", "x.tmp-99999999999-1", "x.tmp-1"}) {
        EXPECT_FALSE(kelvra::parse_private_temp_name(other)) << other;
    }
}

TEST(AtomicWrite, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
    TempFolder dir;
    const fs::path target = dir / "state.json";
    // A folder as target makes the final rename fail.
    fs::create_directory(target);  // a folder cannot be replaced by a file
    write_bytes(target / "inside", "kept");
    EXPECT_FALSE(kelvra::atomic_write(target, "new").ok());
    EXPECT_EQ(read_bytes(target / "inside"), "kept");
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
    EXPECT_FALSE(kelvra::atomic_write_private_temp(target, "new").ok());
    // The folder holds only the target, so neither kind of temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    fs::remove_all(target);
    ASSERT_TRUE(kelvra::atomic_write(target, "newer").ok());
    EXPECT_EQ(read_bytes(target), "newer");
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
}

// A full disk, as a file-size limit: the write of the temporary file fails half-way.
TEST(AtomicWrite, WriteThatRunsOutOfSpaceRemovesItsTemporaryFile) {
    TempFolder dir;
    const fs::path target = dir / "analytics-queue.json";
    write_bytes(target, "[]");
    // EXPECT_EXIT runs this in a child process, so the size limit and the ignored signal never
    // reach the test process. Ignoring SIGXFSZ makes the oversized write report an error instead
    // of ending the child.
    const auto write_on_a_full_disk = [&target] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        // 4096 bytes is far below the 100,000 written, so both writes fail part-way.
        limit.rlim_cur = limit.rlim_max = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        const base::Status shared = kelvra::atomic_write(target, std::string(100'000, 'x'));
        const base::Status own = kelvra::atomic_write_private_temp(target, std::string(100'000, 'x'));
        // Leaves at once, with 0 only when both writes failed.
        std::_Exit(!shared.ok() && !own.ok() ? 0 : 1);
    };
    EXPECT_EXIT(write_on_a_full_disk(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_bytes(target), "[]");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "a temporary file was left";
}

// Two threads saving one file: after every save the file holds one whole version.
TEST(AtomicWrite, ConcurrentSavesOfOneFileNeverTearIt) {
    // In memory where the system has such a folder: 12,000 flushes to a disk take a minute.
    std::error_code ec;
    TempFolder dir(fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path());
    const fs::path target = dir / "analytics-state.json";
    const std::string first = "{\"a\": \"" + std::string(3000, 'a') + "\"}";
    const std::string second = "{\"b\": \"" + std::string(5000, 'b') + "\"}";
    std::atomic<int> failed_writes{0};
    std::atomic<int> torn{0};
    // Each thread reads right after its own write. Either thread's whole version is acceptable;
    // anything else counts as torn.
    const auto saver = [&](const std::string& bytes) {
        for (int i = 0; i < 3000; ++i) {
            if (!kelvra::atomic_write(target, bytes).ok()) ++failed_writes;
            const std::string seen = read_bytes(target);
            if (seen != first && seen != second) ++torn;
        }
    };
    std::thread one(saver, first);
    std::thread two(saver, second);
    one.join();
    two.join();
    EXPECT_EQ(failed_writes, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_FALSE(fs::exists(dir / "analytics-state.tmp"));
}

TEST(FileNameText, IsTheLastComponentAsText) {
    EXPECT_EQ(kelvra::file_name_text("/data/settings.json"), "settings.json");
    EXPECT_EQ(kelvra::file_name_text("/data/x\xFE.json"), "x\xEF\xBF\xBD.json");
}

}  // namespace
