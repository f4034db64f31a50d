/*
 * Tests the restart record: reading and writing restarts.json, counting restarts inside a time
 * window, and settling the system restart registration in and out of a crash loop. record_restart
 * reads the file and adds the current start only when the arguments carry --restarted. It then
 * reports whether that makes a crash loop. settle_restart registers or withdraws the restart, logs
 * the outcome and sets the sharing hold-back.
 */
#include "kelvra/crash.hpp"

#include "shell_in_folder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;
using Times = std::vector<std::uint64_t>;

constexpr std::uint64_t kNow = 1'700'000'000;

TEST(Restarts, OnlyTimesInsideTheWindowCount) {
    TempFolder dir;
    // A leading UTF-8 byte-order mark is skipped. The window keeps times after now − 600 and up to
    // now + 60: kNow − 600 and kNow + 61 fall out, while kNow − 599 and kNow + 60 stay.
    write_bytes(dir / "restarts.json",
                "\xEF\xBB\xBF[" + std::to_string(kNow - 600) + ", " + std::to_string(kNow - 599) + ", " +
                    std::to_string(kNow) + ", " + std::to_string(kNow + 30) + ", " + std::to_string(kNow + 60) + ", " +
                    std::to_string(kNow + 61) + "]");
    EXPECT_EQ(kelvra::read_restarts(dir.path(), kNow), (Times{kNow - 599, kNow, kNow + 30, kNow + 60}));
}

TEST(Restarts, AnyMalformedContentCountsAsNoRestarts) {
    TempFolder dir;
    // One malformed value spoils the whole file, even when a valid time stands beside it.
    for (const char* text : {"[1700000000, -1]", "[1700000000, 1.5]", "[\"1700000000\"]", "{}", "[", "",
                             "[1700000000] x"}) {
        write_bytes(dir / "restarts.json", text);
        EXPECT_EQ(kelvra::read_restarts(dir.path(), kNow), Times{}) << text;
    }
    EXPECT_EQ(kelvra::read_restarts(dir / "missing", kNow), Times{});
}

TEST(Restarts, FileHoldsOneNumberPerLine) {
    EXPECT_EQ(kelvra::restarts_file_text({1, 22}), "[\n  1,\n  22\n]");
    // Only the exact argument --restarted counts; --restarted=1 does not.
    EXPECT_EQ(kelvra::started_restarted({"dayglass", "--autostart", "--restarted"}), true);
    EXPECT_EQ(kelvra::started_restarted({"dayglass", "--restarted=1"}), false);
}

class RecordRestart : public ::testing::Test {
protected:
    webshell::AppHandle handle() const { return app_.handle(); }
    kelvra::Shell& shell() const { return app_.shell(); }
    std::string log() const { return app_.log(); }
    platform::testing::FakeRestartRegistration& restart() const { return app_.system().fake_restart(); }

    kelvra::testing::ShellInFolder app_;
    const TempFolder& dir_ = app_.dir();
};

TEST_F(RecordRestart, ThirdRestartInTenMinutesIsACrashLoop) {
    const std::vector<std::string> args{"dayglass", "--autostart", "--restarted"};
    // At kNow − 100 the window starts after kNow − 700, so that time drops and two remain. At kNow
    // three times lie inside, and the third makes a crash loop. The file keeps only the times
    // inside the window.
    EXPECT_FALSE(kelvra::record_restart(dir_.path(), args, kNow - 700));  // falls out of the window
    EXPECT_FALSE(kelvra::record_restart(dir_.path(), args, kNow - 300));
    EXPECT_FALSE(kelvra::record_restart(dir_.path(), args, kNow - 100));
    EXPECT_TRUE(kelvra::record_restart(dir_.path(), args, kNow));
    EXPECT_EQ(read_bytes(dir_ / "restarts.json"), kelvra::restarts_file_text({kNow - 300, kNow - 100, kNow}));
}

TEST_F(RecordRestart, SetupRegistersOutsideACrashLoop) {
    // false means no crash loop: the program is registered to restart with --autostart
    // --restarted, and nothing is logged.
    kelvra::settle_restart(handle(), shell(), false);
    EXPECT_EQ(log(), "");
    EXPECT_FALSE(shell().sharing_record.crash_hold_back);
    EXPECT_EQ(restart().registered(),
              (std::vector<std::string>{"/opt/dayglass/dayglass", "--autostart", "--restarted"}));
}

TEST_F(RecordRestart, SetupInACrashLoopLogsWithdrawsAndHoldsSharingBack) {
    kelvra::settle_restart(handle(), shell(), false);
    // A crash loop holds sharing back for 3600 s and removes the registration the first call set.
    kelvra::settle_restart(handle(), shell(), true);
    EXPECT_NE(log().find(" crash loop: restarted 3 times in 10 min; not restarting again, sharing held back for 1 h\n"),
              std::string::npos);
    EXPECT_EQ(shell().sharing_record.crash_hold_back, std::chrono::seconds(3600));
    EXPECT_EQ(restart().registered(), std::nullopt) << "a crash loop withdraws the registration";
}

TEST_F(RecordRestart, OrdinaryStartNeverTouchesTheFile) {
    write_bytes(dir_ / "restarts.json", "[1, 2, 3]");
    EXPECT_FALSE(kelvra::record_restart(dir_.path(), {"dayglass", "--autostart"}, kNow));
    EXPECT_EQ(read_bytes(dir_ / "restarts.json"), "[1, 2, 3]");
}

TEST_F(RecordRestart, FailedRegistrationIsLogged) {
    restart().fail_register("no handlers");
    kelvra::settle_restart(handle(), shell(), false);
    EXPECT_NE(log().find(" restart registration failed: no handlers\n"), std::string::npos) << log();
}

TEST_F(RecordRestart, MalformedFileIsReplacedByTheCurrentTime) {
    write_bytes(dir_ / "restarts.json", "[-4]");
    // The malformed file counts as no restarts and is rewritten with this start alone.
    EXPECT_FALSE(kelvra::record_restart(dir_.path(), {"dayglass", "--restarted"}, kNow));
    EXPECT_EQ(read_bytes(dir_ / "restarts.json"), "[\n  1700000000\n]");
}

}  // namespace
