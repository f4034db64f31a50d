#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/desktop.hpp"

namespace {

TEST(LinuxDesktop, WithoutADisplayOrBusesEveryQueryGivesItsNeutralAnswer) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus", 1);
    auto desktop = platform::make_linux_desktop();
    for (int round = 0; round < 2; ++round) {  // the first round tries to connect, the second does not
        EXPECT_EQ(desktop->foreground_window(), std::nullopt);
        EXPECT_EQ(desktop->window_process_id(0x200001), 0U);
        EXPECT_EQ(desktop->window_class(0x200001), std::nullopt);
        EXPECT_EQ(desktop->window_rect(0x200001), std::nullopt);
        EXPECT_EQ(desktop->nearest_monitor(0x200001), std::nullopt);
        EXPECT_FALSE(desktop->notification_busy());
        EXPECT_EQ(desktop->idle_seconds(), 0U);
        EXPECT_FALSE(desktop->session_locked());
        int visits = 0;
        desktop->for_each_child_window(0x200001, [&](platform::WindowId) { return ++visits > 0; });
        EXPECT_EQ(visits, 0);
    }
}

}  // namespace
