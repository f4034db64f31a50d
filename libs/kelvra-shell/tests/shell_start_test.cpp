/*
 * Tests the shell's start-up path: the first log line built from version, pid and arguments, the
 * fresh-install check, and what a fixture-driven start does before and after its event loop runs.
 * start() does the start-up work and logs it. run() then lets the loop log ready, add the tray
 * icon, and either create the main window or defer it, which the tests wait for with wait_for_log.
 * On an autostart, a consent record of version 2 in consent.json decides whether the window is
 * deferred. Log lines are compared whole with ElementsAre, so their order is part of what is
 * tested.
 */
#include "kelvra/flags.hpp"
#include "kelvra/run_events.hpp"
#include "kelvra/setup.hpp"
#include "shell_start_fixture.hpp"

#include "webshell/notifications.hpp"
#include "webshell/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kelvra::testing::read_bytes;
using kelvra::testing::ShellStart;
using kelvra::testing::write_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kExe = "/opt/dayglass/dayglass";
// A consent record of version 2. With it, an autostart defers the window, while the version 1
// record in the outdated-consent test does not.
constexpr const char* kValidConsent = R"({"version": 2, "acceptedAt": 1700000000})";

TEST(StartLine, ArgumentsAfterTheProgramAreQuotedAndEscaped) {
    // Only the arguments after the program path are listed, so the executable alone gives an empty
    // list, and the version gets a "v" prefix.
    EXPECT_EQ(kelvra::start_line("1.2.3", 77, {kExe}), "start v1.2.3 pid 77 args []");
    EXPECT_EQ(kelvra::start_line("1.2.3", 77, {kExe, "--autostart", "--restarted"}),
              "start v1.2.3 pid 77 args [\"--autostart\", \"--restarted\"]");
    // A quote or backslash inside an argument gets a backslash in front of it, and an empty
    // argument still shows as two quotes.
    EXPECT_EQ(kelvra::start_line("0.1.0", 1, {kExe, "a\"b\\c", ""}), "start v0.1.0 pid 1 args [\"a\\\"b\\\\c\", \"\"]");
}

TEST(FreshInstall, AnyOfTheTwoStateFilesMakesItAnUpdate) {
    kelvra::testing::TempFolder dir;
    // An empty data folder is a fresh install. Either consent.json or settings.json alone makes
    // the start an update, so each file is tested with the other one absent.
    EXPECT_TRUE(kelvra::is_fresh_install(dir.path()));
    write_bytes(dir / "consent.json", kValidConsent);
    EXPECT_FALSE(kelvra::is_fresh_install(dir.path()));
    std::filesystem::remove(dir / "consent.json");
    write_bytes(dir / "settings.json", "{}");
    EXPECT_FALSE(kelvra::is_fresh_install(dir.path()));
}

TEST_F(ShellStart, FirstStartWritesOnlyTheStartLineThenOpensTheWindow) {
    start({kExe});
    // With no consent or settings file, start() logs the start line alone; the autostart and sdk
    // lines seen in the consent tests do not appear.
    EXPECT_THAT(log(), ElementsAre("start v1.2.3 pid 4242 args []"));
    // The display name serves as the run-value name and the tray tooltip, while notifications use
    // the lower-case name for the icon and the desktop entry.
    EXPECT_EQ(shell().run_value_name, "Dayglass");
    EXPECT_EQ(shell().tray_tooltip.get(), "Dayglass");
    EXPECT_FALSE(shell().started_by_autostart);
    // Notifications name the product's installed icon and desktop entry.
    const webshell::NotifierOptions& notifier = handle().state<webshell::Notifier>().options();
    EXPECT_EQ(notifier.app_name, "Dayglass");
    EXPECT_EQ(notifier.icon, "dayglass");
    EXPECT_EQ(notifier.desktop_entry, "dayglass");

    // The window is created after run() starts the loop, so the test waits for its log line before
    // asking the driver.
    run();
    ASSERT_TRUE(wait_for_log("main window created"));
    EXPECT_TRUE(driver().window_state("main").has_value());
    EXPECT_THAT(log(), ElementsAre("start v1.2.3 pid 4242 args []", "ready", "tray icon added", "main window created"));
    // A plain start arms the exit watch; the switches test shows a test variable keeping it
    // unarmed.
    EXPECT_TRUE(kelvra::exit_watch_armed);
}

TEST_F(ShellStart, AutostartWithValidConsentDefersTheWindow) {
    write_bytes(data_dir() / "consent.json", kValidConsent);
    // With current consent and --autostart, the main window is neither created nor requested until
    // the user opens it.
    start({kExe, "--autostart", "--restarted"});
    run();
    ASSERT_TRUE(wait_for_log("main window deferred until opened"));
    EXPECT_THAT(log(), ElementsAre("start v1.2.3 pid 4242 args [\"--autostart\", \"--restarted\"]",
                                   "autostart: off by user choice (off)",
                                   "sdk: no API key built in, sharing disabled", "ready", "tray icon added",
                                   "main window deferred until opened"));
    EXPECT_FALSE(driver().window_state("main").has_value());
    EXPECT_FALSE(shell().show_requested.get());
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "restarts.json"));  // a restarted start is recorded
}

TEST_F(ShellStart, AutostartWithOutdatedConsentStillShowsTheWindow) {
    // Version 1 is older than the current consent version, so the record is not valid and the
    // autostart still opens the window.
    write_bytes(data_dir() / "consent.json", R"({"version": 1, "acceptedAt": 1600000000})");
    start({kExe, "--autostart"});
    EXPECT_TRUE(shell().started_by_autostart);
    run();
    ASSERT_TRUE(wait_for_log("main window created"));
    EXPECT_THAT(log(), ::testing::Not(::testing::Contains("main window deferred until opened")));
    EXPECT_THAT(log(), ::testing::Contains("autostart: off by user choice (off)"));  // any record repairs
}

TEST_F(ShellStart, ConsentKeptInSettingsMovesToItsOwnFile) {
    // Consent stored under shell.consent in settings.json is copied into consent.json at start,
    // and the copy is logged as a migration.
    write_bytes(data_dir() / "settings.json", R"({"shell.consent": {"version": 2, "acceptedAt": 1700000000}})");
    start({kExe});
    EXPECT_THAT(log(), ElementsAre("start v1.2.3 pid 4242 args []",
                                   "data: consent migrated from settings.json to consent.json",
                                   "autostart: off by user choice (off)",
                                   "sdk: no API key built in, sharing disabled"));
    EXPECT_NE(read_bytes(data_dir() / "consent.json").find("\"acceptedAt\": 1700000000"), std::string::npos);
    // The settings.json entry is left in place after the copy.
    EXPECT_NE(read_bytes(data_dir() / "settings.json").find("shell.consent"), std::string::npos);
}

TEST_F(ShellStart, TrayClicksQueueOnlyForAReleasedLeftButton) {
    write_bytes(data_dir() / "consent.json", kValidConsent);
    start({kExe, "--autostart"});
    run();
    ASSERT_TRUE(wait_for_log("main window deferred until opened"));
    // The cast reaches the in-memory tray so that clicks can be simulated; the assertion stops the
    // test if the fixture installed another kind of tray.
    auto tray = std::dynamic_pointer_cast<webshell::MemoryTray>(shell().tray_handle.get());
    ASSERT_TRUE(tray);

    using webshell::MouseButton;
    using webshell::MouseButtonState;
    using webshell::TrayIconEvent;
    // A right-button click, a pressed left button and a double click are each accepted by the tray
    // but must not open the window.
    ASSERT_TRUE(tray->click({.kind = TrayIconEvent::Kind::Click, .button = MouseButton::Right, .state = MouseButtonState::Up}));
    ASSERT_TRUE(tray->click({.kind = TrayIconEvent::Kind::Click, .button = MouseButton::Left, .state = MouseButtonState::Down}));
    ASSERT_TRUE(tray->click({.kind = TrayIconEvent::Kind::DoubleClick, .button = MouseButton::Left, .state = MouseButtonState::Up}));
    // The UI worker runs jobs in order: a window from an ignored click would exist before the next job ends.
    ASSERT_TRUE(tray->click({.kind = TrayIconEvent::Kind::Click, .button = MouseButton::Left, .state = MouseButtonState::Up}));
    // Only the fourth event, a single left click with the button released, creates the window;
    // windows_opened being 1 shows that none of the three earlier events opened one.
    ASSERT_TRUE(wait_for_log("main window created"));
    EXPECT_EQ(shell().windows_opened.load(), 1u);
}

// An autostart runner that ignores the user's switch (dex) starts the program from an entry switched off.
TEST_F(ShellStart, AStartAtLoginFromAnEntryTheUserSwitchedOffEndsQuietly) {
    // The entry is placed in the fake system's user autostart folder, named after the product with
    // a .desktop suffix.
    const auto entry = *system_->folders().user_autostart() / "Dayglass.desktop";
    // Hidden=true and X-GNOME-Autostart-enabled=false are the two switch-off keys, and each is
    // tested in turn in the same entry file.
    for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
        write_bytes(entry, std::string("[Desktop Entry]\nType=Application\nExec=\"") + kExe + "\" --autostart\n" + off);
        // EXPECT_EXIT runs the start in a child process that must exit with code 0. The log
        // checked afterwards is still empty, so a quiet end writes not even the start line.
        EXPECT_EXIT(start({kExe, "--autostart"}), ::testing::ExitedWithCode(0), "") << off;
        EXPECT_TRUE(log().empty());
        // Restarts, relaunches and updates are not the user's login, and a plain start is the user's own.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{kExe, "--autostart", "--restarted"},
              std::vector<std::string>{kExe, "--autostart", "--updated"},
              std::vector<std::string>{kExe, "--autostart", "--relaunch-after=1"}, std::vector<std::string>{kExe}}) {
            // Only an autostart with no restart, update or relaunch flag counts as switched off,
            // and a start without --autostart never does.
            EXPECT_FALSE(kelvra::autostart_switched_off(args, system_->folders(), "Dayglass")) << args.back();
        }
    }
    write_bytes(entry, std::string("[Desktop Entry]\nType=Application\nExec=\"") + kExe + "\" --autostart\n");
    // An entry without either switch-off key leaves the autostart running, and so does having no
    // entry at all.
    EXPECT_FALSE(kelvra::autostart_switched_off({kExe, "--autostart"}, system_->folders(), "Dayglass"));
    std::filesystem::remove(entry);
    EXPECT_FALSE(kelvra::autostart_switched_off({kExe, "--autostart"}, system_->folders(), "Dayglass"));
}

TEST_F(ShellStart, ExitMarksTheEndAsExpected) {
    write_bytes(data_dir() / "consent.json", kValidConsent);
    start({kExe, "--autostart"});
    run();
    ASSERT_TRUE(wait_for_log("main window deferred until opened"));
    stop();
    // After stop(), both app_exiting and expected_exit are set, so the end is recorded as
    // expected.
    EXPECT_TRUE(kelvra::app_exiting);
    EXPECT_TRUE(kelvra::expected_exit);
}

}  // namespace
