// The panic hook and the exit watch, each run in a child process that ends the way the case names. Every
// case is in a crash loop (three restarts in restarts.json), so that nothing starts a replacement of the test
// program itself; the replacement is covered end to end.
#include "kelvra/crash.hpp"

#include "kelvra/flags.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/thread_name.hpp"
#include "support/waits.hpp"
#include "temp_folder.hpp"

#include "base/thread_name.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The system call a thread is blocked in ("/proc/<pid>/task/<tid>/syscall"), -1 when it runs or is gone.
long blocked_in(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return -1;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S' ? number : -1;
}

class CrashCapture : public ::testing::Test {
protected:
    CrashCapture() {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        write_bytes(dir_ / "restarts.json", "[" + std::to_string(now - 2) + ", " + std::to_string(now - 1) + ", " +
                                                std::to_string(now) + "]");
    }
    // In the child: crash logging goes to this case's folder.
    void prepare_child() const {
        kelvra::publish_data_folder(dir_.path(), "9.9.9");
        kelvra::install_panic_hook();
    }
    std::string crash_log() const { return read_bytes(dir_ / "crash.log"); }

    TempFolder dir_;
};

const std::string kHeader = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \(\d+\) v9\.9\.9 )";
const std::string kFrames = R"((  [ \d]\d: (\S+\+0x[0-9a-f]+|0x[0-9a-f]+)\n)+)";

TEST_F(CrashCapture, PanicNamesItsThread) {
    struct Case {
        const char* thread;
        void (*panics)();
    };
    const Case cases[] = {
        {"main", [] { kelvra::panic("on the entry thread"); }},
        {"unnamed", [] { std::thread([] { kelvra::panic("on the entry thread"); }).join(); }},
        {"kelvra-test-trigger",
         [] {
             std::thread([] {
                 kelvra::set_thread_name("kelvra-test-trigger");
                 kelvra::panic("on the entry thread");
             }).join();
         }},
        // Longer than the 15 bytes the kernel keeps: the entry has the name in full.
        {"kelvra-analytics",
         [] {
             std::thread([] {
                 base::set_thread_name("kelvra-analytics");
                 kelvra::panic("on the entry thread");
             }).join();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        std::filesystem::remove(dir_ / "crash.log");
        EXPECT_EXIT((prepare_child(), c.panics()), ::testing::KilledBySignal(SIGABRT), "");
        const std::regex entry(kHeader + "panic in thread '" + c.thread +
                               R"(' at libs/kelvra-shell/tests/crash/crash_capture_test\.cpp:\d+: on the entry thread\n)"
                               "crash loop: not restarting\nstack:\n" +
                               kFrames + "backtrace:\n(.*\n)+---\n");
        EXPECT_TRUE(std::regex_match(crash_log(), entry)) << crash_log();
    }
}

// A second panic on another thread while the first one is in the hook waits for it: the first one's entry is
// written whole and its abort ends the process. crash.log is a pipe here, so that the first panic stays in its
// hook, waiting for a reader, until the second one has come.
TEST_F(CrashCapture, SecondPanicWaitsForTheFirstOnesEntry) {
    ASSERT_EQ(mkfifo((dir_ / "crash.log").c_str(), 0600), 0);
    int tids[2];
    ASSERT_EQ(pipe2(tids, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prepare_child();
        std::atomic<pid_t> first_tid{0};
        std::thread([&] {
            first_tid = gettid();
            base::set_thread_name("first");
            kelvra::panic("the first panic");
        }).detach();
        // The first panic is in the hook once it waits to open crash.log.
        if (!wait_until([&] { return first_tid != 0 && blocked_in(getpid(), first_tid) == SYS_openat; })) _exit(70);
        std::thread([&] {
            const pid_t second_tid = gettid();
            (void)write(tids[1], &second_tid, sizeof second_tid);
            kelvra::panic("the second panic");
        }).join();
        _exit(71);
    }
    close(tids[1]);
    pid_t second_tid = 0;
    ASSERT_EQ(read(tids[0], &second_tid, sizeof second_tid), static_cast<ssize_t>(sizeof second_tid));
    close(tids[0]);
    // The second panic waits (or, without the wait, has ended the process already).
    int status = 0;
    pid_t ended = 0;
    ASSERT_TRUE(wait_until([&] {
        ended = waitpid(child, &status, WNOHANG);
        return ended == child || blocked_in(child, second_tid) == SYS_futex;
    }));
    std::string entry;
    if (ended != child) {
        const int fifo = open((dir_ / "crash.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        const auto written = dayglass::testing::read_to_end(fifo, "the first panic's whole entry");
        close(fifo);
        EXPECT_TRUE(written.ok()) << written.error();
        entry = written.ok() ? *written : "";
        const auto waited = dayglass::testing::wait_for_exit(child, "the panicking child");
        ASSERT_TRUE(waited.ok()) << waited.error();
        status = *waited;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const std::regex whole(kHeader + R"(panic in thread 'first' at [^\n]+: the first panic\n(.*\n)+---\n)");
    EXPECT_TRUE(std::regex_match(entry, whole)) << entry;
    EXPECT_EQ(entry.find("the second panic"), std::string::npos) << entry;
}

TEST_F(CrashCapture, UncaughtExceptionIsAPanicWithItsText) {
    EXPECT_EXIT((prepare_child(), std::thread([] { throw std::runtime_error("bad \"state\""); }).join()),
                ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_NE(crash_log().find(R"(: bad "state")"), std::string::npos) << crash_log();
    std::filesystem::remove(dir_ / "crash.log");
    EXPECT_EXIT((prepare_child(), std::thread([] { throw 42; }).join()), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_NE(crash_log().find(": (no message)\n"), std::string::npos) << crash_log();
}

TEST_F(CrashCapture, ExitNobodyAskedForIsLoggedAndTraced) {
    EXPECT_EXIT(
        {
            prepare_child();
            setenv("KELVRA_TEST_EXIT_TRACE", "", 1);
            kelvra::arm_exit_watch();
            std::thread([] {
                kelvra::set_thread_name("kelvra-sdk-worker");
                std::exit(2);
            }).join();
        },
        ::testing::ExitedWithCode(2), "");
    const std::regex entry(kHeader +
                           "unexpected exit \\(code 2\\) in thread 'kelvra-sdk-worker': the process ended without the "
                           "app's own exit; a fatal error in the sharing library's runtime ends it like this \\(see "
                           "stderr\\.log\\)\ncrash loop: not restarting\nstack:\n" +
                           kFrames + "---\n");
    EXPECT_TRUE(std::regex_match(crash_log(), entry)) << crash_log();
    EXPECT_EQ(read_bytes(dir_ / "exit-trace.txt"), "process detach\ncrash loop checked\nlogged\nstack logged\n");
}

TEST_F(CrashCapture, ExpectedOrUnarmedExitsAreNoCrash) {
    EXPECT_EXIT(
        {
            prepare_child();
            setenv("KELVRA_TEST_EXIT_TRACE", "", 1);
            kelvra::arm_exit_watch();
            kelvra::expected_exit = true;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_bytes(dir_ / "exit-trace.txt"), "process detach\nnot armed, expected or shutting down\n");
    EXPECT_EXIT(
        {
            prepare_child();
            setenv("KELVRA_TEST_NO_EXIT_GUARD", "", 1);
            kelvra::arm_exit_watch();
            std::exit(2);
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_EQ(crash_log(), "");
}

TEST_F(CrashCapture, TerminateSelfEndsWithCodeThreeWithoutTheExitWatch) {
    EXPECT_EXIT(
        {
            prepare_child();
            kelvra::arm_exit_watch();
            kelvra::terminate_self();
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(crash_log(), "");
}

}  // namespace
