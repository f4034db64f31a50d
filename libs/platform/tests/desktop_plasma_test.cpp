// The Plasma foreground source against a compositor stand-in of our own that speaks KDE's window list.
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
#include "source_driver.hpp"

namespace {

using platform::Rect;
using platform::detail::ForegroundSource;
using platform::detail::kPlasmaWindowManagement;
using platform::detail::make_plasma_source;
using platform::testing::kActive;
using platform::testing::kFullscreen;
using platform::testing::PlasmaCompositor;
using platform::testing::eventually;
using platform::testing::SourceDriver;

std::uint32_t front_pid(ForegroundSource& source) {
    const auto front = source.activated();
    return front ? front->pid : 0;
}

class PlasmaSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "dayglass-plasma-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        socket_ = folder_ / "wayland-0";
    }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    std::unique_ptr<SourceDriver> follow() const {
        return std::make_unique<SourceDriver>(socket_.string(), kPlasmaWindowManagement, make_plasma_source);
    }

    std::filesystem::path folder_;
    std::filesystem::path socket_;
};

// Both ways the window list announces windows: by uuid (version 13 on) and by number (before); before version 4
// a window's object cannot be given back, before 6 there is no geometry.
class PlasmaVersionTest : public PlasmaSourceTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(PlasmaVersionTest, FollowsTheActiveWindowAndItsProcess) {
    PlasmaCompositor compositor(socket_, {.window_management_version = GetParam()});
    const auto editor = compositor.map_window({.pid = 4101, .app_id = "org.example.Editor"});
    compositor.activate(editor);

    const auto driver = follow();
    ASSERT_NE(driver->source(), nullptr);
    ForegroundSource& source = *driver->source();
    // The windows that were there before are known once the desktop's round trips are done.
    const auto first = source.activated();
    ASSERT_TRUE(first);
    EXPECT_NE(first->id, 0u);
    EXPECT_EQ(first->pid, 4101u);
    EXPECT_EQ(first->app_id, "org.example.Editor");
    EXPECT_FALSE(first->fullscreen);
    EXPECT_EQ(first->output, std::nullopt);

    const auto terminal = compositor.map_window({.pid = 4202, .app_id = "org.example.Terminal"});
    compositor.activate(terminal);
    ASSERT_TRUE(eventually([&] { return front_pid(source) == 4202; }));
    const auto second = source.activated();
    EXPECT_NE(second->id, first->id);
    EXPECT_EQ(second->app_id, "org.example.Terminal");
    compositor.activate(editor);
    ASSERT_TRUE(eventually([&] { return front_pid(source) == 4101; }));
    EXPECT_EQ(source.activated()->id, first->id);

    // The active window closes: nothing is in front until the compositor names another one.
    compositor.unmap_window(editor);
    ASSERT_TRUE(eventually([&] { return !source.activated(); }));
    compositor.activate(terminal);
    ASSERT_TRUE(eventually([&] { return front_pid(source) == 4202; }));
    if (GetParam() >= 4) {
        EXPECT_TRUE(eventually([&] { return compositor.window_objects() == 1; }));
    }
}

INSTANTIATE_TEST_SUITE_P(WindowListVersions, PlasmaVersionTest, ::testing::Values(16u, 12u, 3u));

TEST_F(PlasmaSourceTest, TellsFullScreenAndTheWindowsRectangle) {
    PlasmaCompositor compositor(socket_);
    const auto player = compositor.map_window(
        {.pid = 77, .app_id = "org.example.Player", .x = 1920, .y = 0, .width = 1920, .height = 1080});
    const auto editor = compositor.map_window({.pid = 78, .app_id = "org.example.Editor", .x = 10, .y = 20});
    compositor.set_state(player, kActive | kFullscreen);

    const auto driver = follow();
    ASSERT_NE(driver->source(), nullptr);
    ForegroundSource& source = *driver->source();
    auto front = source.activated();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, 77u);
    EXPECT_TRUE(front->fullscreen);
    EXPECT_EQ(front->rect, (Rect{1920, 0, 3840, 1080}));

    // Another window in front: the full-screen one behind it is not what the source tells.
    compositor.activate(editor);
    ASSERT_TRUE(eventually([&] { return front_pid(source) == 78; }));
    front = source.activated();
    EXPECT_FALSE(front->fullscreen);
    EXPECT_EQ(front->rect, (Rect{10, 20, 810, 620}));

    // Back in front, no longer full screen, then full screen again after moving.
    compositor.set_state(editor, 0);
    compositor.set_state(player, kActive);
    ASSERT_TRUE(eventually([&] { return front_pid(source) == 77; }));
    EXPECT_FALSE(source.activated()->fullscreen);
    compositor.set_geometry(player, 0, 0, 2560, 1440);
    compositor.set_state(player, kActive | kFullscreen);
    ASSERT_TRUE(eventually([&] { return source.activated()->fullscreen; }));
    EXPECT_EQ(source.activated()->rect, (Rect{0, 0, 2560, 1440}));
}

TEST_F(PlasmaSourceTest, CompositorGoneLeavesASourceThatIsReleasedCleanly) {
    auto compositor = std::make_unique<PlasmaCompositor>(socket_);
    const auto player = compositor->map_window({.pid = 900, .app_id = "org.example.Player"});
    compositor->set_state(player, kActive | kFullscreen);
    auto driver = follow();
    ASSERT_NE(driver->source(), nullptr);
    EXPECT_EQ(front_pid(*driver->source()), 900u);

    compositor.reset();
    ASSERT_TRUE(eventually([&] { return driver->lost(); }));
    // The desktop stops asking once the compositor is gone; the source still answers from what it knew and
    // gives its window objects back without a compositor to tell.
    EXPECT_EQ(front_pid(*driver->source()), 900u);
    driver.reset();
}

TEST_F(PlasmaSourceTest, AnswersFromManyThreadsWhileTheFrontChanges) {
    PlasmaCompositor compositor(socket_);
    const auto a = compositor.map_window({.pid = 11, .app_id = "a"});
    const auto b = compositor.map_window({.pid = 12, .app_id = "b"});
    const auto driver = follow();
    ASSERT_NE(driver->source(), nullptr);
    ForegroundSource& source = *driver->source();

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&] {
            while (!done) {
                const auto front = source.activated();
                if (front && !((front->pid == 11 && front->app_id == "a") || (front->pid == 12 && front->app_id == "b")))
                    ++wrong;
            }
        });
    }
    for (int i = 0; i < 50; ++i) compositor.activate(i % 2 == 0 ? a : b);
    compositor.activate(a);
    EXPECT_TRUE(eventually([&] { return front_pid(source) == 11; }));
    done = true;
    for (auto& t : askers) t.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
