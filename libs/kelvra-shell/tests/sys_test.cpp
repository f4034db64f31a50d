/*
 * Tests is_user_busy and the small platform queries it builds on, using a fake system whose
 * desktop sets the idle time, the notification state and the foreground window. BusyTest registers
 * a ShellPlatform over that fake and places one window in front. is_user_busy then gives a reason
 * text, or nullopt when the user is not busy. The answers follow a fixed precedence: an open main
 * window, then a fullscreen foreground window, then the notification state, then input more recent
 * than the threshold.
 */
#include "kelvra/sys.hpp"

#include "kelvra/platform_access.hpp"

#include "headless_app.hpp"

#include "platform/testing/fake_system.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using kelvra::testing::HeadlessApp;
using platform::MonitorInfo;
using platform::Rect;
using platform::testing::FakeDesktop;

// The first monitor is 1920x1080, with a work area 40 pixels shorter; the second sits to its right
// and its work area is the whole monitor.
constexpr MonitorInfo kMonitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
constexpr MonitorInfo kSecondMonitor{{1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}};

class BusyTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto system = std::make_shared<platform::testing::FakeSystem>();
        desktop_ = &system->fake_desktop();
        ASSERT_TRUE(app_.handle().manage<kelvra::ShellPlatform>(kelvra::ShellPlatform{std::move(system)}));
    }
    // Puts one window in front.
    void front(std::optional<std::string> class_name, std::optional<Rect> rect,
               std::optional<MonitorInfo> monitor = kMonitor) {
        // Every call uses window id 7 and brings it to the front, so the latest call decides what
        // is in front.
        desktop_->put_window({.id = 7, .pid = 70, .class_name = std::move(class_name), .rect = rect,
                             .monitor = monitor, .children = {}});
        desktop_->set_foreground(7);
    }
    // The default threshold is 300 seconds.
    std::optional<std::string_view> busy(std::uint64_t threshold = 300) {
        return kelvra::is_user_busy(app_.handle(), threshold);
    }

    HeadlessApp app_;
    FakeDesktop* desktop_ = nullptr;
};

TEST_F(BusyTest, AwayUserWithNothingInFrontIsNotBusy) {
    // 600 idle seconds is above the threshold, so recent input cannot make these cases busy.
    desktop_->set_idle_seconds(600);
    EXPECT_EQ(busy(), std::nullopt);
}

TEST_F(BusyTest, WindowCoveringItsWholeMonitorIsAFullscreenApp) {
    desktop_->set_idle_seconds(600);
    const struct {
        Rect window;
        MonitorInfo monitor;
        bool fullscreen;
    } cases[] = {
        {{0, 0, 1920, 1080}, kMonitor, true},                   // borderless game, exactly the monitor
        {{-8, -8, 1928, 1088}, kMonitor, true},                 // larger than the monitor
        {{0, 0, 1920, 1040}, kMonitor, false},                  // maximised, the panel still shows
        {{1, 0, 1920, 1080}, kMonitor, false},
        {{1920, 0, 3840, 1080}, kSecondMonitor, true},          // on the second monitor
        {{0, 0, 1920, 1080}, kSecondMonitor, false},
    };
    for (const auto& c : cases) {
        front("Game", c.window, c.monitor);
        // A window is fullscreen only when it covers its whole monitor, not just the work area.
        // {0,0,1920,1040} matches only the work area and {1,0,...} misses one column, and a
        // first-monitor window measured against the second monitor does not cover it.
        EXPECT_EQ(busy(), c.fullscreen ? std::optional<std::string_view>("fullscreen app") : std::nullopt)
            << c.window.left << "," << c.window.top << "," << c.window.right << "," << c.window.bottom;
    }
}

TEST_F(BusyTest, DesktopAndPanelsNeverCountAsFullscreen) {
    desktop_->set_idle_seconds(600);
    // These window classes count as the desktop or a panel, so even when they cover the monitor
    // they are not a fullscreen app.
    for (const char* cls : {"Progman", "WorkerW", "Shell_TrayWnd", "Shell_SecondaryTrayWnd"}) {
        front(cls, Rect{0, 0, 1920, 1080});
        EXPECT_EQ(busy(), std::nullopt) << cls;
    }
    front("Progman", Rect{0, 0, 1920, 1080});
    // The notification rule still applies with the desktop in front.
    desktop_->set_notification_busy(true);
    EXPECT_EQ(busy(), "presentation, game or focus assist");
}

TEST_F(BusyTest, FailingWindowQueriesSkipTheFullscreenRule) {
    desktop_->set_idle_seconds(600);
    // A missing class name, rectangle or monitor makes the fullscreen check impossible, and the
    // rule is skipped rather than guessed.
    front(std::nullopt, Rect{0, 0, 1920, 1080});
    EXPECT_EQ(busy(), std::nullopt);
    front("Game", std::nullopt);
    EXPECT_EQ(busy(), std::nullopt);
    front("Game", Rect{0, 0, 1920, 1080}, std::nullopt);
    EXPECT_EQ(busy(), std::nullopt);
    desktop_->set_foreground(99);  // in front but unknown to the window system
    EXPECT_EQ(busy(), std::nullopt);
}

TEST_F(BusyTest, RecentInputCountsBelowTheThresholdOnly) {
    // Only idle time strictly below the threshold counts: 299 is below 300 and counts as active,
    // while 300 does not.
    desktop_->set_idle_seconds(299);
    EXPECT_EQ(busy(300), "user active");
    desktop_->set_idle_seconds(300);
    EXPECT_EQ(busy(300), std::nullopt);
    desktop_->set_idle_seconds(0);
    EXPECT_EQ(busy(0), std::nullopt);  // no number of seconds is below 0
}

TEST_F(BusyTest, RulesApplyInOrderOfPrecedence) {
    // Zero idle time, a busy notification state and a fullscreen game would each make the user
    // busy alone; the order in which they are reported shows the precedence.
    app_.run();
    desktop_->set_idle_seconds(0);
    desktop_->set_notification_busy(true);
    front("Game", Rect{0, 0, 1920, 1080});
    EXPECT_EQ(busy(), "fullscreen app");

    webshell::WindowConfig config;
    config.label = "main";
    config.visible = true;
    auto window = app_.handle().create_window(config);
    ASSERT_TRUE(window.ok()) << window.error();
    // A visible main window outranks every other rule.
    EXPECT_EQ(busy(), "window open");

    ASSERT_TRUE(window->hide().ok());
    // Once hidden, the main window no longer counts and the fullscreen window is reported again.
    EXPECT_EQ(busy(), "fullscreen app");
    desktop_->set_foreground(std::nullopt);
    // With nothing in front the notification state comes next, and with that off, recent input is
    // last.
    EXPECT_EQ(busy(), "presentation, game or focus assist");
    desktop_->set_notification_busy(false);
    EXPECT_EQ(busy(), "user active");
}

TEST_F(BusyTest, OtherWindowsAreNotTheMainWindow) {
    app_.run();
    desktop_->set_idle_seconds(600);
    webshell::WindowConfig config;
    config.label = "about";
    config.visible = true;
    ASSERT_TRUE(app_.handle().create_window(config).ok());
    // Only the window labelled main counts; a visible window with another label leaves the user
    // not busy.
    EXPECT_EQ(busy(), std::nullopt);
}

TEST(IsUserBusy, WithoutAPlatformOnlyTheNeutralAnswersRemain) {
    HeadlessApp app;
    // Without a ShellPlatform only the threshold decides: a threshold of 1 gives active, and 0
    // gives not busy.
    EXPECT_EQ(kelvra::is_user_busy(app.handle(), 1), "user active");  // 0 idle seconds
    EXPECT_EQ(kelvra::is_user_busy(app.handle(), 0), std::nullopt);
}

TEST(SystemQueries, AnswerFromThePlatform) {
    platform::testing::FakeSystem system;
    system.fake_processes().put_process(123, "/usr/bin/firefox-esr");
    EXPECT_EQ(kelvra::process_image_name(system.processes(), 123), std::filesystem::path("/usr/bin/firefox-esr"));
    // An unknown pid gives nullopt instead of a path.
    EXPECT_EQ(kelvra::process_image_name(system.processes(), 124), std::nullopt);

    system.fake_desktop().set_idle_seconds(42);
    system.fake_desktop().set_notification_busy(true);
    EXPECT_EQ(kelvra::idle_seconds(system.desktop()), 42u);
    EXPECT_TRUE(kelvra::notification_state_busy(system.desktop()));
}

TEST(ReadHkcuString, FitsTheReadersBuffer) {
    platform::testing::FakeUserStore store;
    ASSERT_TRUE(store.write_string("Software\\Kelvra", "ByeUrl", "https://example.test/bye").ok());
    ASSERT_TRUE(store.write_string("Software\\Kelvra", "", "default").ok());
    ASSERT_TRUE(store.write_string("Software\\Kelvra", "Empty", "").ok());
    // A 511-character value comes back whole, while a 600-character one gives nullopt, so an
    // overlong value is never cut short.
    ASSERT_TRUE(store.write_string("Software\\Kelvra", "Fits", std::string(511, 'a')).ok());
    ASSERT_TRUE(store.write_string("Software\\Kelvra", "Long", std::string(600, 'a')).ok());
    store.put_non_text("Software\\Kelvra", "Number");

    EXPECT_EQ(kelvra::read_hkcu_string(store, "Software\\Kelvra", "ByeUrl"), "https://example.test/bye");
    EXPECT_EQ(kelvra::read_hkcu_string(store, "Software\\Kelvra", ""), "default");
    EXPECT_EQ(kelvra::read_hkcu_string(store, "Software\\Kelvra", "Empty"), "");
    EXPECT_EQ(kelvra::read_hkcu_string(store, "Software\\Kelvra", "Fits"), std::string(511, 'a'));
    EXPECT_EQ(kelvra::read_hkcu_string(store, "Software\\Kelvra", "Long"), std::nullopt);
    // A value that is not text, a missing key and a missing name all give nullopt, while an empty
    // name reads the key's default value and an empty value reads as an empty string.
    EXPECT_EQ(kelvra::read_hkcu_string(store, "Software\\Kelvra", "Number"), std::nullopt);
    EXPECT_EQ(kelvra::read_hkcu_string(store, "Software\\Other", "ByeUrl"), std::nullopt);
}

}  // namespace
