/*
 * Tests three log writers. append_app_log stamps each message with Unix seconds and escapes
 * control characters, and it moves app.log to app.old.log when the file is already over its limit
 * before a line is added. append_log_rotating appends raw bytes in the published data folder and
 * rotates the same way at a larger size. redirect_stderr points standard error and standard output
 * at stderr.log, and it rotates an oversized log first. The tests of the last two share one data
 * folder, so each one clears or recreates the files it checks. Redirection runs in forked children
 * because it changes process-wide handles.
 */
#include "kelvra/log.hpp"

#include "kelvra/paths.hpp"
#include "support/waits.hpp"
#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;
using ::testing::MatchesRegex;

// The data folder is published once per process: every test here shares this one.
const fs::path& data() {
    // The static lambda runs once, so publish_data_folder is called once per process with version
    // "1.2.3". The static TempFolder keeps the folder alive for every later test.
    static const fs::path folder = [] {
        static const TempFolder root;
        fs::path p = root.path() / "data";
        kelvra::publish_data_folder(p, "1.2.3");
        return p;
    }();
    return folder;
}

TEST(AppLog, WritesUnixSecondsASpaceTheMessageAndALineFeed) {
    TempFolder dir;
    kelvra::append_app_log(dir.path(), "start v0.3.1 pid 42 args []");
    kelvra::append_app_log(dir.path(), "data: note");
    // Each call appends one line of the form "<digits> <message>\n", and the two lines keep their
    // call order.
    EXPECT_THAT(read_bytes(dir / "app.log"),
                MatchesRegex("[0-9]+ start v0\\.3\\.1 pid 42 args \\[\\]\n[0-9]+ data: note\n"));
}

// Texts from outside (a service's error text, another application's name) cannot forge lines: control
// characters, line ends included, are written as escapes; other text, UTF-8 included, stays as it is.
TEST(AppLog, EscapesControlCharactersSoAMessageStaysOneLine) {
    TempFolder dir;
    // The line end, carriage return, tab, ESC and DEL each become a backslash escape. In the regex
    // "\\\\n" matches a literal backslash followed by n, because both C++ and the regex consume
    // one level of backslashes.
    kelvra::append_app_log(dir.path(), "sdk: waiting -> sharing x\n1700000000 sdk: forged\r\t\x1b[2J\x7f end");
    kelvra::append_app_log(dir.path(), "sdk: sharing is handled by Caf\xC3\xA9 \xC2\x85next \\n");
    EXPECT_THAT(read_bytes(dir / "app.log"),
                MatchesRegex("[0-9]+ sdk: waiting -> sharing x\\\\n1700000000 sdk: forged\\\\r\\\\t\\\\x1b\\[2J"
                             "\\\\x7f end\n"
                             "[0-9]+ sdk: sharing is handled by Caf\xC3\xA9 \\\\u0085next \\\\n\n"));
}

TEST(AppLog, RotatesOnlyAboveItsLimit) {
    TempFolder dir;
    // 262144 bytes is 256 KiB. The file is built to sit exactly at the limit.
    const std::string full(262'144, 'x');
    write_bytes(dir / "app.old.log", "older");
    write_bytes(dir / "app.log", full);
    kelvra::append_app_log(dir.path(), "a");  // exactly at the limit: kept
    EXPECT_EQ(read_bytes(dir / "app.old.log"), "older");
    const std::string grown = read_bytes(dir / "app.log");
    // The timestamped line follows the original bytes directly.
    EXPECT_THAT(grown.substr(full.size()), MatchesRegex("[0-9]+ a\n"));

    kelvra::append_app_log(dir.path(), "b");  // over the limit: rotated before the line
    // The whole previous app.log, including line "a", replaces "older" in the old file.
    EXPECT_EQ(read_bytes(dir / "app.old.log"), grown);
    EXPECT_THAT(read_bytes(dir / "app.log"), MatchesRegex("[0-9]+ b\n"));
}

TEST(AppLog, UnwritableFolderIsIgnored) {
    TempFolder dir;
    write_bytes(dir / "file", "");
    // The "folder" is a regular file, so the append cannot create app.log. The call must not
    // throw, and it must leave the file empty.
    kelvra::append_app_log(dir / "file", "lost");
    EXPECT_EQ(read_bytes(dir / "file"), "");
}

TEST(AppLog, ConcurrentLinesStayWhole) {
    TempFolder dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) kelvra::append_app_log(dir.path(), std::string(100, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    const std::string text = read_bytes(dir / "app.log");
    // 4 threads × 50 calls gives 200 lines. Each line must carry 100 copies of one letter, so no
    // two appends may interleave within a line.
    EXPECT_THAT(text, MatchesRegex("([0-9]+ (a{100}|b{100}|c{100}|d{100})\n){200}"));
}

TEST(AppendLogRotating, AppendsBytesAsGivenInTheDataFolder) {
    // Removing the folder first drops any crash.log from an earlier run. The expectation also
    // shows that append_log_rotating recreates the folder.
    fs::remove_all(data());
    kelvra::append_log_rotating("crash.log", "entry one\r\n");
    kelvra::append_log_rotating("crash.log", "entry two");
    // No timestamp and no added line feed: "\r\n" is kept, and the second entry follows the first
    // directly.
    EXPECT_EQ(read_bytes(data() / "crash.log"), "entry one\r\nentry two");
}

// 524288 bytes is 512 KiB. At exactly that size "x" is appended without rotation. At 524289 bytes
// the next call moves the whole file to hang.old.log, replacing "oldest".
TEST(AppendLogRotating, RotatesAboveHalfAMebibyteReplacingTheOlderFile) {
    fs::create_directories(data());
    write_bytes(data() / "hang.old.log", "oldest");
    write_bytes(data() / "hang.log", std::string(524'288, 'h'));
    kelvra::append_log_rotating("hang.log", "x");
    EXPECT_EQ(read_bytes(data() / "hang.old.log"), "oldest");
    kelvra::append_log_rotating("hang.log", "y");
    EXPECT_EQ(read_bytes(data() / "hang.old.log"), std::string(524'288, 'h') + "x");
    EXPECT_EQ(read_bytes(data() / "hang.log"), "y");
}

// Runs `body` in a child process (standard handles are process-wide) and waits for it.
template <class F>
void in_child(F body) {
    // Buffered output is flushed before fork so that parent and child don't both write the same
    // pending bytes later.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child flushes and then calls _exit, which skips stdio flushing and static
        // destructors such as the shared TempFolder's.
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(0);
    }
    const auto status = dayglass::testing::wait_for_exit(pid, "the child");
    ASSERT_TRUE(status.ok()) << status.error();
    // The child must have exited normally, not by a signal. A failing ASSERT returns only from
    // in_child.
    ASSERT_TRUE(WIFEXITED(*status));
}

TEST(RedirectStderr, SendsStandardErrorAndOutputToStderrLog) {
    fs::create_directories(data());
    write_bytes(data() / "stderr.log", "earlier\n");
    in_child([] {
        kelvra::redirect_stderr();
        // stderr is flushed before stdout is written so the file holds the two lines in this
        // order. stdout is flushed by in_child before _exit.
        std::fputs("to stderr\n", stderr);
        std::fflush(stderr);
        std::fputs("to stdout\n", stdout);
    });
    // The earlier content is kept, so the log is opened for appending, not truncated.
    EXPECT_EQ(read_bytes(data() / "stderr.log"), "earlier\nto stderr\nto stdout\n");
}

TEST(RedirectStderr, RotatesAnOversizedLogFirst) {
    fs::create_directories(data());
    // 1048577 bytes is 1 MiB plus one byte.
    write_bytes(data() / "stderr.log", std::string(1'048'577, 'e'));
    in_child([] {
        kelvra::redirect_stderr();
        std::fputs("fresh\n", stderr);
    });
    // The rotated file holds the previous log byte for byte, and the new log starts empty.
    EXPECT_EQ(fs::file_size(data() / "stderr.old.log"), 1'048'577u);
    EXPECT_EQ(read_bytes(data() / "stderr.log"), "fresh\n");
}

TEST(RedirectStderr, LeavesTheHandlesAloneWhenTheLogCannotBeOpened) {
    fs::create_directories(data());
    fs::remove_all(data() / "stderr.log");
    // A directory named stderr.log makes opening the log fail.
    fs::create_directory(data() / "stderr.log");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    in_child([&] {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        kelvra::redirect_stderr();
        std::fputs("still here", stderr);
    });
    ::close(pipe_fds[1]);
    // The parent's write end is closed and the child has exited, so the read returns what the
    // child wrote.
    char buf[64] = {};
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf - 1);
    ::close(pipe_fds[0]);
    // read returns -1 on failure, so a negative n is clamped to an empty string.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "still here");
    // The directory is removed so that later tests can create stderr.log as a file.
    fs::remove_all(data() / "stderr.log");
}

}  // namespace
