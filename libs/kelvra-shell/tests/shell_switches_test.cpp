// The environment switches the start-up reads; a process of its own, since they are read once per process.
#include "kelvra/crash.hpp"
#include "kelvra/flags.hpp"
#include "shell_start_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using kelvra::testing::ShellStart;
using ::testing::ElementsAre;

// All three variables are set before start(). With updates off, an extra "update: off in this
// build" line appears between the autostart line and the sdk line.
TEST_F(ShellStart, TestSwitchesKeepTheExitWatchOffAndUpdatesOff) {
    ::setenv("KELVRA_TEST_NO_EXIT_GUARD", "1", 1);
    ::setenv("KELVRA_TEST_EXIT_TRACE", "1", 1);
    ::setenv("KELVRA_UPDATE_OFF", "1", 1);
    kelvra::testing::write_bytes(data_dir() / "consent.json", R"({"version": 2, "acceptedAt": 1700000000})");
    start({"/opt/dayglass/dayglass", "--autostart"});
    run();
    ASSERT_TRUE(wait_for_log("main window deferred until opened"));
    EXPECT_THAT(log(), ElementsAre("start v1.2.3 pid 4242 args [\"--autostart\"]", "autostart: off by user choice (off)",
                                   "update: off in this build",
                                   "sdk: no API key built in, sharing disabled", "ready", "tray icon added",
                                   "main window deferred until opened"));
    // KELVRA_TEST_NO_EXIT_GUARD keeps the exit watch unarmed, unlike a plain start, and
    // KELVRA_TEST_EXIT_TRACE puts the trace file in the data folder as exit-trace.txt.
    EXPECT_FALSE(kelvra::exit_watch_armed);
    EXPECT_EQ(kelvra::exit_trace_path(), data_dir() / "exit-trace.txt");
}

}  // namespace
