/*
 * Tests the Linux desktop when nothing can be reached. The display variables are cleared and both
 * D-Bus addresses point at sockets that do not exist, so every query must give its neutral answer,
 * both on the first round and on the repeat. A second test points XDG_RUNTIME_DIR at an empty
 * folder, so no Wayland socket is found there. The foreground source must then be none, with a
 * reason naming the display. With an x11 session type, the source kind must be x11 instead.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/desktop.hpp"

namespace {

TEST(LinuxDesktop, WithoutADisplayOrBusesEveryQueryGivesItsNeutralAnswer) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    // Pointing the bus addresses at missing sockets makes every D-Bus connection fail, instead of
    // reaching whatever session runs the tests.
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
        // The callback would count each child it is given; visits stays 0 only if the walk calls
        // it for no window at all.
        desktop->for_each_child_window(0x200001, [&](platform::WindowId) { return ++visits > 0; });
        EXPECT_EQ(visits, 0);
    }
    // With no display variables and no session type set, the expected source is a
    // default-constructed ForegroundSourceInfo.
    EXPECT_EQ(desktop->foreground_source(), platform::ForegroundSourceInfo{});
}

// A Wayland session whose compositor cannot be reached has no foreground source: nothing is in front, and the
// reason names the display.
TEST(LinuxDesktop, AWaylandSessionWithoutItsCompositorHasNoSourceAndSaysWhy) {
    // The folder name carries the process id, and the folder starts empty, so it holds no
    // compositor socket.
    const auto runtime =
        std::filesystem::path(::testing::TempDir()) / ("dayglass-no-wayland-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus", 1);
    unsetenv("DISPLAY");
    struct Case {
        const char* session_type;  // nullptr: unset
        const char* wayland_display;
        const char* display_named;
    };
    // The first row is a session known only by WAYLAND_DISPLAY, and its reason names that display.
    // The second has a wayland session type but no WAYLAND_DISPLAY, and there the expected reason
    // names wayland-0.
    for (const Case& c : {Case{nullptr, "wayland-dayglass-test", "wayland-dayglass-test"},
                          Case{"wayland", nullptr, "wayland-0"}}) {
        c.session_type != nullptr ? setenv("XDG_SESSION_TYPE", c.session_type, 1) : unsetenv("XDG_SESSION_TYPE");
        c.wayland_display != nullptr ? setenv("WAYLAND_DISPLAY", c.wayland_display, 1) : unsetenv("WAYLAND_DISPLAY");
        auto desktop = platform::make_linux_desktop();
        const auto source = desktop->foreground_source();
        EXPECT_EQ(source.kind, platform::ForegroundSourceKind::none) << c.display_named;
        EXPECT_TRUE(source.reason.starts_with(std::string("cannot connect to the Wayland display ") + c.display_named))
            << source.reason;
        // The log line is a fixed prefix followed by the reason exactly as the source gives it.
        EXPECT_EQ(platform::source_log_line(source),
                  "desktop: foreground source none, nothing is counted: " + source.reason);
        EXPECT_EQ(desktop->foreground_window(), std::nullopt);
        EXPECT_EQ(desktop->window_rect(1), std::nullopt);
        EXPECT_FALSE(desktop->notification_busy());
        EXPECT_EQ(desktop->idle_seconds(), 0U);
    }
    // An X11 session keeps the X server's path.
    setenv("XDG_SESSION_TYPE", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(platform::make_linux_desktop()->foreground_source().kind, platform::ForegroundSourceKind::x11);
    // The runtime folder is removed at the end; XDG_RUNTIME_DIR still points at it for any later
    // test in this process.
    std::filesystem::remove_all(runtime);
}

}  // namespace
