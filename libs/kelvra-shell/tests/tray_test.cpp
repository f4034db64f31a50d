/*
 * Exercises the system tray of the shell. The menu is built from the shell's own entries placed
 * around the application's list, and check marks and texts change through calls that run on the
 * event loop. A language change relabels every entry. Menu choices and icon clicks become queued
 * jobs, so each test chooses or clicks on the in-memory tray, then drains the UI worker before
 * looking at windows or emitted events. Icon clicks pass two time guards: a job older than two
 * seconds is dropped, and a window hidden less than 400 ms before is left hidden.
 */
#include "kelvra/tray.hpp"

#include "kelvra/i18n.hpp"
#include "kelvra/window.hpp"
#include "shell_ui_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using kelvra::TrayItem;
using kelvra::testing::ShellUiApp;
using kelvra::testing::ShellUiOptions;
using kelvra::testing::valid_consent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webshell::Json;
using webshell::TrayMenuItem;
using namespace std::chrono_literals;

// Asset reader that answers only the English text file and reports every other path as missing.
// The open entry's text has an {app} placeholder, which the tests expect filled with the
// application's name.
kelvra::AssetReader english_texts() {
    return [](std::string_view path) -> std::optional<std::string> {
        if (path != "i18n/en.json") return std::nullopt;
        return R"({"shell.tray.open": "Open {app}", "shell.tray.autostart": "Start at sign-in",
                   "shell.tray.quit": "Quit", "app.tray.pause": "Pause tracking", "app.tray.more": "More"})";
    };
}

// Builders for the three kinds of application tray entries. A check entry starts unchecked unless
// told otherwise.
TrayItem check_item(std::string id, std::string key, bool checked = false) {
    return TrayItem{TrayItem::Check{std::move(id), std::move(key), checked}};
}
TrayItem plain_item(std::string id, std::string key) { return TrayItem{TrayItem::Item{std::move(id), std::move(key)}}; }
TrayItem separator() { return TrayItem{TrayItem::Separator{}}; }

class TrayTest : public ::testing::Test {
protected:
    // Each test starts with English loaded, which the expected menu texts rely on;
    // RelabelGivesEveryEntryTheTextOfTheLanguageInEffect loads German later.
    void SetUp() override { kelvra::load_language(english_texts(), "en"); }

    // Builds the tray on the event loop with handlers that queue jobs, as Ready does.
    static std::shared_ptr<webshell::MemoryTray> build(ShellUiApp& app) {
        const webshell::AppHandle handle = app.handle();
        // The tray is built inside a task on the event loop. The icon handler queues a click job
        // only for a left-button release, so presses and other buttons never reach the window
        // logic.
        app.on_loop([handle] {
            webshell::TrayHandlers handlers;
            handlers.on_menu = [handle](const webshell::TrayMenuEvent& e) { kelvra::queue_menu_job(handle, e.id); };
            handlers.on_icon = [handle](const webshell::TrayIconEvent& e) {
                if (e.kind == webshell::TrayIconEvent::Kind::Click && e.button == webshell::MouseButton::Left &&
                    e.state == webshell::MouseButtonState::Up) {
                    kelvra::queue_tray_click_job(handle, std::chrono::steady_clock::now());
                }
            };
            kelvra::build_tray(handle, std::move(handlers));
        });
        // Null when no tray was made, as in AFailedBuildIsLoggedAndLeavesNoIcon, or when the tray
        // handle is not a MemoryTray.
        return std::dynamic_pointer_cast<webshell::MemoryTray>(app.shell().tray_handle.get());
    }

    static bool main_visible(const ShellUiApp& app) {
        // A main window that does not exist counts as not visible.
        const auto state = app.driver().window_state("main");
        return state && state->visible;
    }

    static void show_main(ShellUiApp& app) {
        // Builds the main window and sends the page's ready call. After this the window counts as
        // opened once, which AHiddenWindowIsShownAndCountedByAClick relies on.
        kelvra::main_window_startup(app.handle());
        ASSERT_TRUE(app.main_window_built());
        ASSERT_TRUE(app.call("ready", Json::object(), "main").ok());
    }
};

TEST_F(TrayTest, MenuHoldsTheShellEntriesAroundTheApplicationsOwn) {
    ShellUiApp app({.tray_items = {check_item("pause", "app.tray.pause")}});
    const auto tray = build(app);
    ASSERT_TRUE(tray);
    // Order: open, separator, the application's entries, separator, the autostart check, quit.
    // Autostart shows unchecked because the default app does not start at sign-in.
    EXPECT_THAT(tray->menu(), ElementsAre(TrayMenuItem::plain("kelvra:open", "Open Dayglass"), TrayMenuItem::separator(),
                                          TrayMenuItem::check("pause", "Pause tracking", false),
                                          TrayMenuItem::separator(),
                                          TrayMenuItem::check("kelvra:autostart", "Start at sign-in", false),
                                          TrayMenuItem::plain("kelvra:quit", "Quit")));
    EXPECT_THAT(app.app_log_text(), HasSubstr(" tray icon added\n"));
    EXPECT_EQ(tray->id(), "dayglass");  // what hosts remember the icon by: the product, not "main"
    // After the build the pending list is used up. tray_items_by_id records for each id whether it
    // is a check entry (true) or plain (false), and tray_labels keeps translation keys only for
    // the application's entries.
    EXPECT_FALSE(app.shell().pending_tray_items.get().has_value());
    EXPECT_EQ(app.shell().tray_items_by_id.get(),
              (std::map<std::string, bool>{{"kelvra:autostart", true}, {"kelvra:open", false}, {"kelvra:quit", false},
                                           {"pause", true}}));
    EXPECT_EQ(app.shell().tray_labels.get(), (std::map<std::string, std::string>{{"pause", "app.tray.pause"}}));
}

TEST_F(TrayTest, MenuShapeFollowsTheApplicationsList) {
    const auto ids = [](const std::vector<TrayMenuItem>& menu) {
        std::vector<std::string> out;
        // Separators become "-" so the menu shape can be compared as a list of strings.
        for (const auto& item : menu) out.push_back(item.kind == TrayMenuItem::Kind::Separator ? "-" : item.id);
        return out;
    };
    // With no application entries there is a single separator. With entries, one separator goes
    // before them and one after, and the application's own separators stay as given, which makes
    // four in the second case.
    EXPECT_THAT(ids(kelvra::tray_menu_items({}, "Dayglass", false)),
                ElementsAre("kelvra:open", "-", "kelvra:autostart", "kelvra:quit"));
    EXPECT_THAT(ids(kelvra::tray_menu_items({separator(), plain_item("more", "app.tray.more"), separator()}, "D", true)),
                ElementsAre("kelvra:open", "-", "-", "more", "-", "-", "kelvra:autostart", "kelvra:quit"));
    // The third argument sets the autostart check mark, which sits at index 2 when the application
    // list is empty.
    EXPECT_TRUE(kelvra::tray_menu_items({}, "D", true)[2].checked);
}

TEST_F(TrayTest, AFailedBuildIsLoggedAndLeavesNoIcon) {
    // The application reuses a shell entry's id, so building the tray fails and build returns
    // null.
    ShellUiApp app({.tray_items = {plain_item("kelvra:quit", "app.tray.more")}});  // a repeated id
    EXPECT_FALSE(build(app));
    EXPECT_THAT(app.app_log_text(), HasSubstr(" tray error: "));
    EXPECT_THAT(app.app_log_text(), ::testing::Not(HasSubstr("tray icon added")));
    kelvra::set_tray_checked(app.handle(), "kelvra:autostart", true);  // no icon: nothing happens
}

TEST_F(TrayTest, CheckMarksAndTextsChangeOnlyOnRecordedEntriesOfTheirKind) {
    // One check entry and one plain entry, so the calls below reach each kind plus an id that was
    // never recorded.
    ShellUiApp app({.tray_items = {check_item("pause", "app.tray.pause"), plain_item("more", "app.tray.more")}});
    const auto tray = build(app);
    ASSERT_TRUE(tray);
    kelvra::set_tray_checked(app.handle(), "pause", true);
    kelvra::set_tray_checked(app.handle(), "more", true);     // plain entry
    kelvra::set_tray_checked(app.handle(), "unknown", true);  // not recorded
    kelvra::set_tray_item_text(app.handle(), "more", "Mehr");
    kelvra::set_tray_item_text(app.handle(), "unknown", "x");
    app.on_loop([] {});  // changes are carried out on the event loop
    std::map<std::string, TrayMenuItem> by_id;
    // Entries are indexed by id so each can be checked after the queued changes have run.
    for (const auto& item : tray->menu()) by_id[item.id] = item;
    EXPECT_TRUE(by_id["pause"].checked);
    // set_tray_checked leaves a plain entry unchecked, but set_tray_item_text does change a plain
    // entry's text.
    EXPECT_FALSE(by_id["more"].checked);
    EXPECT_EQ(by_id["more"].text, "Mehr");
    EXPECT_FALSE(by_id.contains("unknown"));
}

TEST_F(TrayTest, RelabelGivesEveryEntryTheTextOfTheLanguageInEffect) {
    ShellUiApp app({.tray_items = {check_item("pause", "app.tray.pause")}});
    const auto tray = build(app);
    ASSERT_TRUE(tray);
    // Switches to German texts. That file has no text for app.tray.more, which this tray does not
    // use.
    kelvra::load_language(
        [](std::string_view path) -> std::optional<std::string> {
            if (path != "i18n/de.json") return std::nullopt;
            return R"({"shell.tray.open": "{app} öffnen", "shell.tray.autostart": "Bei der Anmeldung starten",
                       "shell.tray.quit": "Beenden", "app.tray.pause": "Pausieren"})";
        },
        "de");
    kelvra::relabel_tray(app.handle());
    app.on_loop([] {});
    std::vector<std::string> texts;
    for (const auto& item : tray->menu()) texts.push_back(item.text);
    // Separators show as empty strings. The pause entry gets its new text through the key kept in
    // tray_labels.
    EXPECT_THAT(texts, ElementsAre("Dayglass öffnen", "", "Pausieren", "", "Bei der Anmeldung starten", "Beenden"));
}

TEST_F(TrayTest, AnApplicationEntryRunsTheHookThenTellsThePage) {
    std::vector<std::string> hooked;
    ShellUiApp app({.tray_items = {check_item("pause", "app.tray.pause")}});
    app.shell().menu_hook = std::make_shared<const std::function<void(const webshell::AppHandle&, const std::string&)>>(
        [&hooked, &app](const webshell::AppHandle&, const std::string& id) {
            hooked.push_back(id + (app.driver().emitted().empty() ? " before" : " after"));
        });
    const auto tray = build(app);
    ASSERT_TRUE(tray);
    // choose only queues a menu job through the handler set in build; drain_ui_worker runs it
    // before the checks.
    ASSERT_TRUE(tray->choose("pause").ok());
    app.drain_ui_worker();
    EXPECT_THAT(hooked, ElementsAre("pause before"));
    // The page receives the chosen entry's id as the event payload.
    EXPECT_EQ(app.driver().wait_for_emit("kelvra://tray", 5s), Json("pause"));
}

TEST_F(TrayTest, AutostartEntryTurnsStartAtLoginOnWhenItIsNotOn) {
    ShellUiApp app;
    const auto tray = build(app);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(tray->choose("kelvra:autostart").ok());
    app.drain_ui_worker();
    // The payload is the new state, true, because start at sign-in was off.
    EXPECT_EQ(app.driver().wait_for_emit("kelvra://autostart", 5s), Json(true));
}

TEST_F(TrayTest, OpenShowsTheWindowAndQuitEndsTheApplication) {
    ShellUiApp app;
    app.shell().show_requested.set(false);  // as after a deferred start
    const auto tray = build(app);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(tray->choose("kelvra:open").ok());
    app.drain_ui_worker();
    // Open with no window yet creates the window once.
    EXPECT_EQ(app.shell().windows_opened.load(), 1u);
    ASSERT_TRUE(app.main_window_built());

    ASSERT_TRUE(tray->choose("kelvra:quit").ok());
    // Quit ends the application by itself, and stopping it afterwards returns exit code 0.
    EXPECT_TRUE(app.exited_by_itself());
    EXPECT_EQ(app.stop(), 0);
}

TEST_F(TrayTest, IconLeftClickReleaseTogglesTheWindowOtherEventsDoNothing) {
    ShellUiApp app;
    app.shell().show_requested.set(false);  // as after a deferred start
    const auto tray = build(app);
    ASSERT_TRUE(tray);
    // A press and a right-button event are both ignored. A default TrayIconEvent is the
    // left-button release click that the handler in build accepts.
    webshell::TrayIconEvent press;
    press.state = webshell::MouseButtonState::Down;
    webshell::TrayIconEvent right;
    right.button = webshell::MouseButton::Right;
    ASSERT_TRUE(tray->click(press).ok());
    ASSERT_TRUE(tray->click(right).ok());
    app.drain_ui_worker();
    EXPECT_EQ(app.shell().windows_opened.load(), 0u);

    ASSERT_TRUE(tray->click(webshell::TrayIconEvent{}).ok());
    app.drain_ui_worker();
    EXPECT_EQ(app.shell().windows_opened.load(), 1u);
    ASSERT_TRUE(app.main_window_built());
    ASSERT_TRUE(app.call("ready", Json::object(), "main").ok());
    ASSERT_TRUE(main_visible(app));

    ASSERT_TRUE(tray->click(webshell::TrayIconEvent{}).ok());  // visible: hidden
    app.drain_ui_worker();
    EXPECT_FALSE(main_visible(app));
}

TEST_F(TrayTest, ClickJobsOlderThanTwoSecondsAreDropped) {
    ShellUiApp app;
    app.shell().show_requested.set(false);  // as after a deferred start
    const auto now = std::chrono::steady_clock::now();
    // Worked example: a job stamped 2500 ms back is past the two-second limit and starts nothing,
    // not even window creation. A job stamped 1900 ms back opens the window.
    kelvra::handle_tray_icon_click(app.handle(), now - 2500ms);
    EXPECT_EQ(app.shell().windows_opened.load(), 0u);
    EXPECT_FALSE(app.shell().window_creating.load());
    kelvra::handle_tray_icon_click(app.handle(), now - 1900ms);
    EXPECT_EQ(app.shell().windows_opened.load(), 1u);
    EXPECT_TRUE(app.main_window_built());
}

TEST_F(TrayTest, AWindowHiddenLessThan400msAgoIsNotShownAgain) {
    ShellUiApp app({.consent = valid_consent()});
    show_main(app);
    const auto now = std::chrono::steady_clock::now();

    // The click took the focus, the window hid itself just before the click job ran.
    kelvra::hide_to_tray(app.handle());
    // 300 ms since hiding is under the 400 ms limit, so the click is taken as the one that hid the
    // window and does not show it again.
    app.shell().last_hidden_at.set(std::chrono::steady_clock::now() - 300ms);
    kelvra::handle_tray_icon_click(app.handle(), now);
    EXPECT_FALSE(main_visible(app));

    // Hidden by other means half a second ago: shown again.
    app.shell().last_hidden_at.set(std::chrono::steady_clock::now() - 500ms);
    // 500 ms is past the limit, so the same click shows the window.
    kelvra::handle_tray_icon_click(app.handle(), now);
    EXPECT_TRUE(main_visible(app));
}

TEST_F(TrayTest, AHiddenWindowIsShownAndCountedByAClick) {
    ShellUiApp app;
    show_main(app);
    kelvra::hide_to_tray(app.handle());
    // Clearing the hide time takes the 400 ms guard out of play.
    app.shell().last_hidden_at.set(std::nullopt);
    kelvra::handle_tray_icon_click(app.handle(), std::chrono::steady_clock::now());
    EXPECT_TRUE(main_visible(app));
    // One opening comes from show_main and one from this click, so showing a hidden window counts
    // as an opening.
    EXPECT_EQ(app.shell().windows_opened.load(), 2u);
}

TEST_F(TrayTest, SecondLaunchShowsTheWindowUnlessItIsAStartAtLogin) {
    ShellUiApp app({.consent = valid_consent(), .started_by_autostart = true});
    kelvra::main_window_startup(app.handle());
    // A second launch passing --autostart opens no window and does not begin creating one.
    app.on_loop([handle = app.handle()] { kelvra::on_second_instance(handle, {"--autostart"}, "/"); });
    app.drain_ui_worker();
    EXPECT_EQ(app.shell().windows_opened.load(), 0u);
    EXPECT_FALSE(app.shell().window_creating.load());

    // A plain second launch, here from another working folder, opens the main window.
    app.on_loop([handle = app.handle()] { kelvra::on_second_instance(handle, {}, "/home"); });
    app.drain_ui_worker();
    EXPECT_EQ(app.shell().windows_opened.load(), 1u);
    ASSERT_TRUE(app.main_window_built());
}

}  // namespace
