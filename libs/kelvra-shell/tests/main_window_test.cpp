/*
 * Tests the main window's life cycle. The UI job worker runs queued jobs in order on its own
 * thread. Placement math sets the window against the work area on the tray's side. At startup the
 * window is built hidden, then shown when its page reports ready or after a timeout. Under
 * autostart with consent, creation waits for a tray click. Closing, losing focus and minimising
 * hide the window, and the first hide with consent records the tray hint. ShellUiApp drives a
 * headless window driver, and most checks read its window state and emitted events.
 */
#include "kelvra/window.hpp"

#include "kelvra/tray.hpp"
#include "shell_ui_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <pthread.h>

namespace {

using kelvra::testing::EnvironmentVariable;
using kelvra::testing::ShellUiApp;
using kelvra::testing::ShellUiOptions;
using kelvra::testing::valid_consent;
using ::testing::HasSubstr;
using ::testing::Not;
using webshell::Json;
using webshell::Monitor;
using webshell::PhysicalPosition;
using webshell::PhysicalSize;
using webshell::Rect;

std::size_t count_events(const ShellUiApp& app, std::string_view name, const Json& payload) {
    // Settling first lets pending emits reach the driver before they are counted. Only events
    // whose name and payload both match are counted.
    app.settle();
    std::size_t n = 0;
    for (const auto& event : app.driver().emitted()) n += event.name == name && event.payload == payload ? 1 : 0;
    return n;
}

bool main_visible(const ShellUiApp& app) {
    const auto state = app.driver().window_state("main");
    // A window that was never built has no state, which counts as not visible.
    return state && state->visible;
}

// Builds the main window as a normal launch does and lets its page report that it is ready.
void launch_and_show(ShellUiApp& app) {
    kelvra::main_window_startup(app.handle());
    ASSERT_TRUE(app.main_window_built());
    ASSERT_TRUE(app.call("ready", Json::object(), "main").ok());
    ASSERT_TRUE(main_visible(app));
}

TEST(UiWorker, RunsJobsOneAtATimeInQueueOrderOnItsOwnThread) {
    ShellUiApp app;
    std::vector<int> order;
    std::string thread_name;
    for (int i = 0; i < 50; ++i) kelvra::queue_ui_job(app.handle(), [&order, i] { order.push_back(i); });
    kelvra::queue_ui_job(app.handle(), [&thread_name] {
        char name[16] = {};
        // Linux thread names hold at most 15 characters plus the terminator, so a 16-byte buffer
        // suffices.
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
    });
    app.drain_ui_worker();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(thread_name, "kelvra-ui");
}

TEST(Placement, MarginIsTwelvePixelsPerScaleUnitWithTheFractionDropped) {
    // The results are 12 × 1.1 = 13.2 → 13 and 12 × 1.75 = 21. NaN gives 0, and out-of-range
    // products saturate at the int32 limits.
    const std::vector<std::pair<double, std::int32_t>> cases = {
        {1.0, 12}, {1.25, 15}, {1.5, 18}, {1.75, 21}, {2.0, 24}, {1.1, 13}, {0.0, 0},
        {std::nan(""), 0}, {1e300, std::numeric_limits<std::int32_t>::max()},
        {-1e300, std::numeric_limits<std::int32_t>::min()}};
    for (const auto& [scale, margin] : cases) EXPECT_EQ(kelvra::placement_margin(scale), margin) << scale;
}

TEST(Placement, BottomOfTheWorkAreaOnTheTraySide) {
    Monitor monitor;
    // The work area spans x 100–1100 and y 50–850, so its middle is x = 600.
    monitor.scale_factor = 1.25;  // margin 15
    monitor.work_area = Rect{{100, 50}, {1000, 800}};
    const PhysicalSize outer{400, 600};
    struct Case {
        const char* name;
        std::optional<Rect> tray;
        PhysicalPosition expected;
    };
    const std::vector<Case> cases = {
        {"no tray rectangle: right", std::nullopt, {100 + 1000 - 400 - 15, 50 + 800 - 600 - 15}},
        {"tray in the left half: left", Rect{{120, 2000}, {24, 24}}, {115, 235}},
        {"tray exactly at the middle: right", Rect{{600, 0}, {24, 24}}, {685, 235}},
        {"tray just left of the middle: left", Rect{{599, 0}, {24, 24}}, {115, 235}},
        {"tray in the right half: right", Rect{{1050, 0}, {24, 24}}, {685, 235}},
    };
    for (const Case& c : cases) EXPECT_EQ(kelvra::placement_position(monitor, outer, c.tray), c.expected) << c.name;
}

TEST(Placement, AWindowLargerThanTheWorkAreaSitsAtItsTopLeftCorner) {
    Monitor monitor;
    monitor.work_area = Rect{{-1920, 30}, {1920, 1000}};
    // Each axis that does not fit drops its margin and falls back to the work area's edge. At the
    // default scale the margin is 12.
    EXPECT_EQ(kelvra::placement_position(monitor, {2500, 1200}, std::nullopt), (PhysicalPosition{-1920, 30}));
    // On the left side the margin still applies.
    EXPECT_EQ(kelvra::placement_position(monitor, {2500, 1200}, Rect{{-1900, 0}, {1, 1}}),
              (PhysicalPosition{-1920 + 12, 30}));
}

TEST(MainWindow, LaunchBuildsItHiddenAndShowsItPlacedWhenThePageIsReady) {
    ShellUiApp app;
    kelvra::main_window_startup(app.handle());
    EXPECT_EQ(app.shell().windows_opened.load(), 1u);
    ASSERT_TRUE(app.main_window_built());

    const auto built = app.driver().window_state("main");
    EXPECT_FALSE(built->visible);
    EXPECT_EQ(built->config.title, "Dayglass");
    EXPECT_EQ(built->config.url, "index.html");
    EXPECT_EQ(built->config.width, 420);
    EXPECT_EQ(built->config.height, 620);
    EXPECT_EQ(built->config.min_width, 360);
    EXPECT_EQ(built->config.min_height, 480);
    EXPECT_TRUE(built->config.skip_taskbar);
    EXPECT_FALSE(built->config.maximizable);
    EXPECT_THAT(app.app_log_text(), HasSubstr(" main window created\n"));

    ASSERT_TRUE(app.call("ready", Json::object(), "main").ok());
    const auto shown = app.driver().window_state("main");
    EXPECT_TRUE(shown->visible);
    // Default headless monitor: 1920 x 1080 at scale 1 with a 40-pixel panel at the bottom.
    EXPECT_EQ(shown->position, (PhysicalPosition{1920 - 420 - 12, 1040 - 620 - 12}));
    EXPECT_EQ(count_events(app, "kelvra://visible", true), 1u);

    // The show was consumed: a second "ready" does nothing.
    ASSERT_TRUE(app.call("ready", Json::object(), "main").ok());
    EXPECT_EQ(count_events(app, "kelvra://visible", true), 1u);
    EXPECT_EQ(app.shell().windows_opened.load(), 1u);
}

TEST(MainWindow, IsShownThreeSecondsAfterCreationWhenThePageNeverReportsReady) {
    ShellUiApp app;
    kelvra::main_window_startup(app.handle());
    ASSERT_TRUE(app.main_window_built());
    EXPECT_EQ(app.driver().wait_for_emit("kelvra://visible", std::chrono::seconds(8)), Json(true));
    EXPECT_TRUE(main_visible(app));
    // The timeout show also consumes the pending show request.
    EXPECT_FALSE(app.shell().show_requested.get());
}

TEST(MainWindow, AutostartWithConsentDefersItUntilTheFirstTrayClick) {
    ShellUiApp app({.consent = valid_consent(), .started_by_autostart = true});
    kelvra::main_window_startup(app.handle());
    // Nothing is built and nothing is counted until the tray is clicked.
    EXPECT_FALSE(app.shell().show_requested.get());
    EXPECT_FALSE(app.driver().window_state("main"));
    EXPECT_EQ(app.shell().windows_opened.load(), 0u);
    EXPECT_THAT(app.app_log_text(), HasSubstr(" main window deferred until opened\n"));

    // Two clicks while the event loop cannot build the window yet: one creation, one opening.
    std::promise<void> release;
    auto released = release.get_future().share();
    // The queued job blocks the main thread until release is set, so both clicks happen before the
    // window can exist.
    ASSERT_TRUE(app.handle().run_on_main_thread([released] { released.wait(); }).ok());
    const auto now = std::chrono::steady_clock::now();
    kelvra::handle_tray_icon_click(app.handle(), now);
    kelvra::handle_tray_icon_click(app.handle(), now);
    // The second click sees a creation already in progress and neither starts another nor counts
    // another opening.
    EXPECT_TRUE(app.shell().window_creating.load());
    EXPECT_EQ(app.shell().windows_opened.load(), 1u);
    release.set_value();

    ASSERT_TRUE(app.main_window_built());
    ASSERT_TRUE(app.call("ready", Json::object(), "main").ok());
    EXPECT_TRUE(main_visible(app));
    EXPECT_EQ(app.shell().windows_opened.load(), 1u);
}

TEST(MainWindow, AutostartWithoutConsentBuildsItForTheConsentScreen) {
    // Without consent the window is needed for the consent screen, so autostart does not defer it.
    ShellUiApp app({.started_by_autostart = true});
    kelvra::main_window_startup(app.handle());
    EXPECT_EQ(app.shell().windows_opened.load(), 1u);
    ASSERT_TRUE(app.main_window_built());
    EXPECT_THAT(app.app_log_text(), Not(HasSubstr("deferred")));
}

TEST(MainWindow, ShowingAVisibleWindowBringsItForwardWithoutMovingOrCountingIt) {
    ShellUiApp app;
    launch_and_show(app);
    const PhysicalPosition placed = app.driver().window_state("main")->position;
    // A single 800×600 monitor with an 800×560 work area replaces the default one.
    ASSERT_TRUE(app.driver().set_monitors({Monitor{"other", 1.0, Rect{{0, 0}, {800, 600}}, Rect{{0, 0}, {800, 560}}}}, 0).ok());

    kelvra::show_main_window(app.handle(), "tray_menu");
    EXPECT_EQ(app.driver().window_state("main")->position, placed);
    EXPECT_EQ(app.shell().windows_opened.load(), 1u);
    // The window keeps its position and opening count, but the visible event is emitted again.
    EXPECT_EQ(count_events(app, "kelvra://visible", true), 2u);

    // Hidden and shown again: placed anew on the new monitor (too short for it: top edge) and counted.
    kelvra::hide_to_tray(app.handle());
    kelvra::show_main_window(app.handle(), "tray_menu");
    // The width fits, so x = 800 − 420 − 12 = 368. The height 620 exceeds 560, so y falls back to
    // the top edge 0.
    EXPECT_EQ(app.driver().window_state("main")->position, (PhysicalPosition{800 - 420 - 12, 0}));
    EXPECT_EQ(app.shell().windows_opened.load(), 2u);
}

TEST(MainWindow, CloseRequestHidesItToTheTray) {
    ShellUiApp app;
    launch_and_show(app);
    auto closed = app.driver().request_close("main");
    ASSERT_TRUE(closed.ok());
    // The driver reports the window as not closed: the close turns into a hide.
    EXPECT_FALSE(*closed);
    app.drain_ui_worker();
    EXPECT_FALSE(main_visible(app));
    EXPECT_EQ(count_events(app, "kelvra://visible", false), 1u);
    // Hiding records a timestamp in last_hidden_at.
    EXPECT_TRUE(app.shell().last_hidden_at.get().has_value());
}

TEST(MainWindow, FocusLossHidesItOnlyWithConsentAndWithoutTheAutohideSwitch) {
    {
        // Without consent the window stays when it loses focus.
        ShellUiApp app;  // consent screen
        launch_and_show(app);
        ASSERT_TRUE(app.driver().set_focused("main", false).ok());
        app.drain_ui_worker();
        EXPECT_TRUE(main_visible(app));
    }
    {
        ShellUiApp app({.consent = valid_consent()});
        launch_and_show(app);
        // The variable's presence alone, here with an empty value, keeps the window on focus loss.
        const EnvironmentVariable no_autohide("KELVRA_NO_AUTOHIDE", "");
        ASSERT_TRUE(app.driver().set_focused("main", false).ok());
        app.drain_ui_worker();
        EXPECT_TRUE(main_visible(app));
    }
    {
        ShellUiApp app({.consent = valid_consent()});
        launch_and_show(app);
        ASSERT_TRUE(app.driver().set_focused("main", false).ok());
        app.drain_ui_worker();
        EXPECT_FALSE(main_visible(app));
    }
}

TEST(MainWindow, MinimisingRestoresAndHidesIt) {
    ShellUiApp app;
    launch_and_show(app);
    // A minimise is undone and the window is hidden instead.
    ASSERT_TRUE(app.driver().minimize("main").ok());
    app.drain_ui_worker();
    const auto state = app.driver().window_state("main");
    EXPECT_FALSE(state->minimized);
    EXPECT_FALSE(state->visible);
}

TEST(HideToTray, FirstHideWithConsentWritesTheHintKeyOnceEvenWhenAlreadyHidden) {
    ShellUiApp app({.consent = valid_consent()});
    app.open_page();
    ASSERT_TRUE(app.call("hide_window").ok());
    // The window was never shown, so hiding emits no visible=false event, yet the hint key is
    // still written.
    EXPECT_EQ(count_events(app, "kelvra://visible", false), 0u);
    EXPECT_EQ(kelvra::settings_get(app.shell().settings_store, "shell.trayHintShown"), Json(true));
    // The key is also saved to settings.json, not only held in memory.
    EXPECT_THAT(kelvra::testing::read_bytes(app.dir() / "settings.json"), HasSubstr("\"shell.trayHintShown\": true"));
}

TEST(HideToTray, NoHintWithoutConsentOrWhenTheKeyIsPresentWithAnyValue) {
    {
        ShellUiApp app;
        kelvra::hide_to_tray(app.handle());
        EXPECT_FALSE(kelvra::settings_get(app.shell().settings_store, "shell.trayHintShown"));
    }
    {
        // A key that is already present, even false, is left as it is, and no settings file is
        // written.
        ShellUiApp app({.consent = valid_consent(), .settings = {{"shell.trayHintShown", false}}});
        kelvra::hide_to_tray(app.handle());
        EXPECT_EQ(kelvra::settings_get(app.shell().settings_store, "shell.trayHintShown"), Json(false));
        EXPECT_FALSE(std::filesystem::exists(app.dir() / "settings.json"));
    }
}

}  // namespace
