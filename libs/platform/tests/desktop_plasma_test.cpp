// The Plasma desktop source against a compositor stand-in of our own that speaks KDE's window list and the idle
// notification protocols.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../src/wayland_plasma.hpp"
#include "plasma_compositor.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Desktop;
using platform::ForegroundWindow;
using platform::MonitorInfo;
using platform::Rect;
using platform::detail::make_plasma_desktop;
using platform::detail::PlasmaDesktopOptions;
using platform::testing::IdleProtocol;
using platform::testing::kActive;
using platform::testing::kFullscreen;
using platform::testing::PlasmaCompositor;
using platform::testing::PlasmaCompositorOptions;
using platform::testing::StandInWindow;

// True once `condition` holds; false when it still does not after a generous limit.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class PlasmaDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "dayglass-plasma-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        socket_ = folder_ / "wayland-0";
        // Lock and idle inhibition come from the session bus: none here, so they answer no.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder_ / "no-bus").string()).c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder_ / "no-bus").string()).c_str(), 1);
    }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    PlasmaDesktopOptions options() const {
        PlasmaDesktopOptions o;
        o.display = socket_.string();
        o.probe_timeout = 20s;
        o.reconnect_delay = 50ms;
        return o;
    }

    static std::uint32_t front_pid(Desktop& desktop) {
        const auto front = desktop.foreground_window();
        return front ? front->pid : 0;
    }

    std::filesystem::path folder_;
    std::filesystem::path socket_;
};

// Both ways the window list announces windows: by uuid (version 13 on) and by number (before).
class PlasmaVersionTest : public PlasmaDesktopTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(PlasmaVersionTest, FollowsTheActiveWindowAndItsProcess) {
    PlasmaCompositor compositor(socket_, {.window_management_version = GetParam()});
    const auto editor = compositor.map_window({.pid = 4101, .app_id = "org.example.Editor"});
    compositor.activate(editor);

    auto desktop = make_plasma_desktop(options());
    ASSERT_NE(desktop, nullptr);
    // Windows that were there before we connected are listed at once.
    ASSERT_TRUE(eventually([&] { return front_pid(*desktop) == 4101; }));
    const auto front = desktop->foreground_window();
    EXPECT_EQ(desktop->window_process_id(front->id), 4101u);
    EXPECT_EQ(desktop->window_class(front->id), "org.example.Editor");
    EXPECT_FALSE(desktop->notification_busy());

    const auto terminal = compositor.map_window({.pid = 4202, .app_id = "org.example.Terminal"});
    compositor.activate(terminal);
    ASSERT_TRUE(eventually([&] { return front_pid(*desktop) == 4202; }));
    compositor.activate(editor);
    ASSERT_TRUE(eventually([&] { return front_pid(*desktop) == 4101; }));

    // The active window closes: nothing is in front until the compositor names another one.
    compositor.unmap_window(editor);
    ASSERT_TRUE(eventually([&] { return !desktop->foreground_window(); }));
    EXPECT_EQ(desktop->window_process_id(front->id), 0u);
    EXPECT_EQ(desktop->window_class(front->id), std::nullopt);
    compositor.activate(terminal);
    ASSERT_TRUE(eventually([&] { return front_pid(*desktop) == 4202; }));
    // The closed window's object is given back (the compositor can only be told so from version 4 on).
    if (GetParam() >= 4) {
        EXPECT_TRUE(eventually([&] { return compositor.window_objects() == 1; }));
    }
}

INSTANTIATE_TEST_SUITE_P(WindowListVersions, PlasmaVersionTest, ::testing::Values(16u, 12u, 3u));

TEST_F(PlasmaDesktopTest, FullScreenWindowInFrontMakesTheUserBusy) {
    PlasmaCompositor compositor(socket_);
    const auto player = compositor.map_window({.pid = 77, .app_id = "org.example.Player", .x = 1920, .y = 0,
                                               .width = 1920, .height = 1080});
    const auto editor = compositor.map_window({.pid = 78, .app_id = "org.example.Editor"});
    compositor.set_state(player, kActive | kFullscreen);

    auto desktop = make_plasma_desktop(options());
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(eventually([&] { return front_pid(*desktop) == 77; }));
    EXPECT_TRUE(desktop->notification_busy());
    const auto id = desktop->foreground_window()->id;
    const Rect screen{1920, 0, 3840, 1080};
    EXPECT_EQ(desktop->window_rect(id), screen);
    // The window fills its monitor, which is what the full-screen rule compares.
    EXPECT_EQ(desktop->nearest_monitor(id), (MonitorInfo{screen, screen}));

    // Another window in front: the full-screen one behind it does not count.
    compositor.activate(editor);
    ASSERT_TRUE(eventually([&] { return front_pid(*desktop) == 78; }));
    EXPECT_FALSE(desktop->notification_busy());

    // Back in front but no longer full screen.
    compositor.set_state(player, kActive);
    compositor.set_state(editor, 0);
    ASSERT_TRUE(eventually([&] { return front_pid(*desktop) == 77; }));
    EXPECT_FALSE(desktop->notification_busy());
    EXPECT_EQ(desktop->nearest_monitor(id), std::nullopt);
    compositor.set_state(player, kActive | kFullscreen);
    EXPECT_TRUE(eventually([&] { return desktop->notification_busy(); }));
}

class PlasmaIdleTest : public PlasmaDesktopTest, public ::testing::WithParamInterface<IdleProtocol> {};

TEST_P(PlasmaIdleTest, IdleTimeComesFromTheSessionsIdleNotification) {
    PlasmaCompositor compositor(socket_, {.idle = GetParam()});
    auto desktop = make_plasma_desktop(options());
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(eventually([&] { return compositor.idle_timeout_asked().has_value(); }));
    const std::uint32_t timeout_ms = *compositor.idle_timeout_asked();
    // Short enough for every idle threshold of the program (the shortest is one minute).
    EXPECT_GT(timeout_ms, 0u);
    EXPECT_LE(timeout_ms, 60'000u);
    EXPECT_EQ(desktop->idle_seconds(), 0u);

    compositor.idle();
    ASSERT_TRUE(eventually([&] { return desktop->idle_seconds() >= timeout_ms / 1000; }));
    EXPECT_LT(desktop->idle_seconds(), timeout_ms / 1000 + 60);
    compositor.resume();
    EXPECT_TRUE(eventually([&] { return desktop->idle_seconds() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(IdleProtocols, PlasmaIdleTest,
                         ::testing::Values(IdleProtocol::ext_idle_notify, IdleProtocol::kwin_idle));

TEST_F(PlasmaDesktopTest, WithoutAnIdleProtocolTheIdleTimeIsZero) {
    PlasmaCompositor compositor(socket_, {.idle = IdleProtocol::none});
    const auto editor = compositor.map_window({.pid = 5, .app_id = "a"});
    compositor.activate(editor);
    auto desktop = make_plasma_desktop(options());
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(eventually([&] { return front_pid(*desktop) == 5; }));
    EXPECT_EQ(desktop->idle_seconds(), 0u);
}

TEST_F(PlasmaDesktopTest, CompositorGoneGivesNeutralAnswersUntilOneComesBack) {
    auto compositor = std::make_unique<PlasmaCompositor>(socket_);
    const auto player = compositor->map_window({.pid = 900, .app_id = "org.example.Player"});
    compositor->set_state(player, kActive | kFullscreen);
    auto desktop = make_plasma_desktop(options());
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(eventually([&] { return front_pid(*desktop) == 900; }));
    compositor->idle();
    ASSERT_TRUE(eventually([&] { return desktop->idle_seconds() > 0; }));
    const auto id = desktop->foreground_window()->id;

    compositor.reset();
    ASSERT_TRUE(eventually([&] { return !desktop->foreground_window(); }));
    EXPECT_EQ(desktop->window_process_id(id), 0u);
    EXPECT_EQ(desktop->window_rect(id), std::nullopt);
    EXPECT_FALSE(desktop->notification_busy());
    EXPECT_EQ(desktop->idle_seconds(), 0u);
    EXPECT_FALSE(desktop->session_locked());

    // A compositor on the same socket again: the source connects and follows it.
    compositor = std::make_unique<PlasmaCompositor>(socket_);
    const auto editor = compositor->map_window({.pid = 901, .app_id = "org.example.Editor"});
    compositor->activate(editor);
    EXPECT_TRUE(eventually([&] { return front_pid(*desktop) == 901; }));
}

TEST_F(PlasmaDesktopTest, NoSourceWithoutTheWindowListOrWithoutACompositor) {
    {
        PlasmaCompositor compositor(socket_, {.window_management = false});
        EXPECT_EQ(make_plasma_desktop(options()), nullptr);
    }
    std::filesystem::remove(socket_);
    EXPECT_EQ(make_plasma_desktop(options()), nullptr);
}

TEST_F(PlasmaDesktopTest, QueriesFromManyThreadsWhileTheFrontChanges) {
    PlasmaCompositor compositor(socket_);
    const auto a = compositor.map_window({.pid = 11, .app_id = "a"});
    const auto b = compositor.map_window({.pid = 12, .app_id = "b"});
    auto desktop = make_plasma_desktop(options());
    ASSERT_NE(desktop, nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&] {
            while (!done) {
                const auto front = desktop->foreground_window();
                if (front && front->pid != 0 && front->pid != 11 && front->pid != 12) ++wrong;
                if (front) (void)desktop->window_class(front->id);
                (void)desktop->notification_busy();
                (void)desktop->idle_seconds();
            }
        });
    }
    for (int i = 0; i < 50; ++i) compositor.activate(i % 2 == 0 ? a : b);
    compositor.activate(b);
    EXPECT_TRUE(eventually([&] { return front_pid(*desktop) == 12; }));
    done = true;
    for (auto& t : askers) t.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
