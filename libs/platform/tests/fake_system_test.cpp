/*
 * Checks that FakeSystem hands out its fakes through the platform::System interface, so values set
 * on a fake are read back through the interface. It also checks that FakeDesktop answers from
 * windows put into it. Queued foreground answers are used up one per query before the fixed
 * foreground returns.
 */
#include <gtest/gtest.h>

#include "platform/testing/fake_system.hpp"

namespace {

using platform::Rect;
using platform::testing::FakeDesktop;
using platform::testing::FakeSystem;

TEST(FakeSystem, HandsOutItsFakesThroughTheSystemInterface) {
    FakeSystem fake;
    // Every later read goes through this base reference, while every setup call goes through the
    // concrete fake.
    platform::System& system = fake;
    fake.fake_folders().set(platform::testing::FakeFolders::under("/r"));
    EXPECT_EQ(system.folders().roaming_app_data(), std::filesystem::path("/r/config"));
    EXPECT_EQ(system.folders().user_autostart(), std::filesystem::path("/r/config/autostart"));
    fake.fake_clock().set(86400);
    EXPECT_EQ(system.clock().unix_now_secs(), 86400U);
    fake.fake_desktop().set_idle_seconds(7);
    EXPECT_EQ(system.desktop().idle_seconds(), 7U);
    fake.fake_processes().set_self(9, "/x/app");
    EXPECT_EQ(system.processes().self_pid(), 9U);
}

TEST(FakeDesktop, ScriptsWindowsAndASequenceOfForegroundAnswers) {
    FakeDesktop d;
    d.put_window({.id = 1, .pid = 10, .class_name = "ApplicationFrameWindow", .rect = Rect{0, 0, 5, 5},
                  .monitor = platform::MonitorInfo{{0, 0, 5, 5}, {0, 0, 5, 4}}, .children = {2, 3}});
    d.put_window({.id = 2, .pid = 10});
    d.put_window({.id = 3, .pid = 30});
    EXPECT_EQ(d.foreground_window(), std::nullopt);
    d.set_foreground(1);
    d.queue_foreground(3);
    d.queue_foreground(std::nullopt);
    // Queued answers come first and in order: window 3 (pid 30), then the queued nullopt. Once the
    // queue is empty, the window set with set_foreground (1, owned by pid 10) comes back on every
    // later query.
    EXPECT_EQ(d.foreground_window(), (platform::ForegroundWindow{3, 30}));
    EXPECT_EQ(d.foreground_window(), std::nullopt);
    EXPECT_EQ(d.foreground_window(), (platform::ForegroundWindow{1, 10}));
    EXPECT_EQ(d.foreground_window(), (platform::ForegroundWindow{1, 10}));

    std::uint32_t found = 0;
    // The walk visits the children listed for window 1. Window 2 shares pid 10 with the frame, so
    // the callback returns true to go on. Window 3 has pid 30, so the callback records it and
    // returns false to stop.
    d.for_each_child_window(1, [&](platform::WindowId child) {
        const auto pid = d.window_process_id(child);
        if (pid == 0 || pid == 10) return true;
        found = pid;
        return false;
    });
    EXPECT_EQ(found, 30U);

    EXPECT_EQ(d.window_class(1), "ApplicationFrameWindow");
    EXPECT_EQ(d.window_class(2), std::nullopt);  // the class query fails for this one
    EXPECT_EQ(d.window_class(99), std::nullopt);
    d.set_foreground(99);  // a window nobody put: no process
    EXPECT_EQ(d.foreground_window(), (platform::ForegroundWindow{99, 0}));
}

}  // namespace
