// The panic hook and the exit watch, each run in a child process that ends the way the case names. Every
// case is in a crash loop (three restarts in restarts.json), so that nothing starts a replacement of the test
// program itself; the replacement is covered end to end.
#include "kelvra/crash.hpp"

#include "kelvra/flags.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/thread_name.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

namespace {

using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;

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
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir_ / "crash.log");
        EXPECT_EXIT((prepare_child(), c.panics()), ::testing::KilledBySignal(SIGABRT), "");
        const std::regex entry(kHeader + "panic in thread '" + c.thread +
                               R"(' at libs/kelvra-shell/tests/crash/crash_capture_test\.cpp:\d+: on the entry thread\n)"
                               "crash loop: not restarting\nstack:\n" +
                               kFrames + "backtrace:\n(.*\n)+---\n");
        EXPECT_TRUE(std::regex_match(crash_log(), entry)) << crash_log();
    }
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
