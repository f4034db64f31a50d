#include "dayglass/tracker.hpp"

#include "dayglass/commands.hpp"
#include "dayglass/day_file.hpp"
#include "dayglass/day_store.hpp"
#include "dayglass/identity.hpp"
#include "dayglass/lifecycle.hpp"
#include "dayglass/status.hpp"
#include "support/host_test.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <tuple>

namespace dayglass {
namespace {

using platform::testing::FakeDesktop;
using testing::local_secs;

constexpr platform::Rect kScreen{0, 0, 1920, 1080};

class TrackerTest : public testing::HostTest {
protected:
    TrackerTest() {
        at(2025, 3, 20, 9, 15);
        std::filesystem::create_directories(root / "apps");
        put_app(10, 100, "/usr/bin/Editor.EXE");
        host->fake.fake_desktop().set_foreground(10);
    }

    void at(int y, int m, int d, int h = 12, int mi = 0, int s = 0) {
        host->fake.fake_clock().set(local_secs(y, m, d, h, mi, s));
    }
    void put_app(platform::WindowId id, std::uint32_t pid, const std::string& exe, std::string cls = "Editor",
                 platform::Rect rect = {10, 10, 500, 500}) {
        host->fake.fake_processes().put_process(pid, exe);
        host->fake.fake_desktop().put_window(
            FakeDesktop::Window{id, pid, std::move(cls), rect, platform::MonitorInfo{kScreen, {0, 0, 1920, 1040}}, {}});
    }
    Tracker& tracker() {
        if (!tracker_) {
            if (!host->tracker_state()) {
                EXPECT_TRUE(setup_tracker(*host));
            }
            tracker_.emplace(*host, DesktopEntryIndex({root / "apps"}, scan_runner));
        }
        return *tracker_;
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) tracker().tick();
    }
    Day memory() {
        tracker();
        TrackerState& s = *host->tracker_state();
        std::lock_guard lock(s.mutex);
        return s.day;
    }
    Day file(const std::string& date) { return read_day_file(days() / (date + ".json")); }
    // A Wayland window of the id "org.example.Writer" in front.
    void writer_in_front() {
        FakeDesktop::Window window{20, 0, "org.example.Writer", std::nullopt, std::nullopt, {}};
        window.app_id = "org.example.Writer";
        host->fake.fake_desktop().set_foreground_source({platform::ForegroundSourceKind::wlroots, {}});
        host->fake.fake_desktop().put_window(window);
        host->fake.fake_desktop().set_foreground(20);
    }
    // The id's desktop entry, named Writer, which starts the program Writer-Bin (after `launcher`).
    void install_writer(std::string_view launcher = "") {
        std::filesystem::create_directories(root / "bin");
        const auto program = root / "bin" / "Writer-Bin";
        std::ofstream(program) << "#!/bin/sh\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::ofstream(root / "apps" / "org.example.Writer.desktop")
            << "[Desktop Entry]\nType=Application\nName=Writer\nExec=" << launcher << program.string() << " %U\n";
    }

    // Scans the application folders in the tick that asks, unless a test holds them back.
    ScanRunner scan_runner = [](std::function<void()> scan) { scan(); };
    std::optional<Tracker> tracker_;
};

TEST_F(TrackerTest, ChargesHourAndApplicationUnderItsLowerCasedKey) {
    ticks(2);
    const Day day = memory();
    EXPECT_EQ(day.hours[9], 4u);
    EXPECT_EQ(day.total(), 4u);
    EXPECT_EQ(day.apps.at("editor.exe"), (AppTime{"Editor", 4}));
}

TEST_F(TrackerTest, WithoutConsentATickDoesNothing) {
    host->consent = false;
    ticks(3);
    EXPECT_EQ(tracker().consented_ticks(), 0u);
    EXPECT_EQ(host->fake.fake_desktop().rests(), 3) << "the desktop is told that nothing will be asked";
    EXPECT_EQ(memory(), Day{});
    EXPECT_TRUE(host->emitted().empty());
    EXPECT_FALSE(std::filesystem::exists(days() / "2025-03-20.json"));
}

TEST_F(TrackerTest, SavesOnTheFirstTickAndEveryThirtieth) {
    host->put_setting("paused", true);
    ticks(1);  // paused: nothing charged, but the status is refreshed
    EXPECT_EQ(host->emitted(), (std::vector<std::string>{"dayglass://update null"}));
    EXPECT_EQ(host->checks(), (std::vector<std::pair<std::string, bool>>{{"pause", true}}));
    EXPECT_EQ(host->tooltips(), (std::vector<std::string>{"<app.tray.tooltipPaused duration=<app.duration.m m=0>>"}));

    host->put_setting("paused", false);
    host->clear_records();
    ticks(28);  // consented ticks 2..29
    EXPECT_EQ(host->fake.fake_desktop().rests(), 1) << "only the paused tick lets the desktop rest";
    EXPECT_TRUE(host->emitted().empty());
    EXPECT_FALSE(std::filesystem::exists(days() / "2025-03-20.json"));
    ticks(1);  // the 30th
    EXPECT_EQ(host->emitted().size(), 1u);
    EXPECT_EQ(file("2025-03-20").apps.at("editor.exe").secs, 58u);
    ticks(29);
    EXPECT_EQ(host->emitted().size(), 1u);
    ticks(1);
    EXPECT_EQ(host->emitted().size(), 2u);
}

TEST_F(TrackerTest, IdleThresholdFollowsIdleMin) {
    struct Case {
        nlohmann::json idle_min;
        std::uint64_t idle_secs;
        bool counts;
    };
    const Case cases[] = {
        {0, 59, true},      {0, 60, false},      {1, 60, false},       {60, 3599, true},  {60, 3600, false},
        {61, 3599, true},   {500, 3600, false},  {nullptr, 179, true}, {-1, 180, false},  {2.5, 179, true},
        {"9", 180, false},
    };
    for (const auto& c : cases) {
        host->put_setting("idleMin", c.idle_min);
        host->fake.fake_desktop().set_idle_seconds(c.idle_secs);
        const auto before = memory().total();
        ticks(1);
        EXPECT_EQ(memory().total() - before, c.counts ? 2u : 0u) << c.idle_min.dump() << " " << c.idle_secs;
    }
}

TEST_F(TrackerTest, IdleUserCountsOnlyForABusyFullScreenWindow) {
    struct Case {
        const char* what;
        std::string cls;
        platform::Rect rect;
        bool busy;
        bool counts;
    };
    const Case cases[] = {
        {"exact cover", "Game", kScreen, true, true},
        {"larger on every side", "Game", {-8, -8, 1928, 1088}, true, true},
        {"a pixel short on the right", "Game", {0, 0, 1919, 1080}, true, false},
        {"a pixel short at the top", "Game", {0, 1, 1920, 1080}, true, false},
        {"not busy", "Game", kScreen, false, false},
        {"desktop Progman", "Progman", kScreen, true, false},
        {"desktop WorkerW", "WorkerW", kScreen, true, false},
        {"class compared exactly", "progman", kScreen, true, true},
    };
    host->fake.fake_desktop().set_idle_seconds(10'000);
    for (const auto& c : cases) {
        put_app(10, 100, "/usr/bin/Editor.EXE", c.cls, c.rect);
        host->fake.fake_desktop().set_notification_busy(c.busy);
        const auto before = memory().total();
        ticks(1);
        EXPECT_EQ(memory().total() - before, c.counts ? 2u : 0u) << c.what;
    }
}

TEST_F(TrackerTest, UnchargedForegroundStates) {
    auto& desktop = host->fake.fake_desktop();
    desktop.set_foreground(std::nullopt);
    ticks(1);
    put_app(11, 0, "/usr/bin/nopid");  // a window that names no process
    desktop.set_foreground(11);
    ticks(1);
    host->fake.fake_processes().put_process(101, "");
    put_app(12, 101, "");
    host->fake.fake_processes().end_process(101);  // process gone: no image path
    desktop.set_foreground(12);
    ticks(1);
    put_app(13, 102, "/usr/lib/LockApp.exe");
    desktop.set_foreground(13);
    ticks(1);
    desktop.set_foreground(10);
    desktop.set_session_locked(true);
    ticks(1);
    EXPECT_EQ(memory(), Day{});
    desktop.set_session_locked(false);
    ticks(1);
    EXPECT_EQ(memory().total(), 2u);
}

TEST_F(TrackerTest, PackagedAppIsChargedUnderTheHostedExecutable) {
    auto& desktop = host->fake.fake_desktop();
    put_app(20, 200, "/opt/ApplicationFrameHost.exe");
    put_app(21, 200, "/opt/ApplicationFrameHost.exe");  // the host's own child
    put_app(22, 300, "/opt/apps/Calculator.exe");
    put_app(23, 400, "/opt/apps/LockApp.exe");
    desktop.put_window(FakeDesktop::Window{20, 200, "Frame", kScreen, platform::MonitorInfo{kScreen, kScreen}, {21, 22}});
    desktop.set_foreground(20);
    ticks(1);
    EXPECT_EQ(memory().apps, (AppMap{{"calculator.exe", {"Calculator", 2}}}));

    // Focus moved to another process between the two questions.
    desktop.queue_foreground(20);
    desktop.queue_foreground(10);
    ticks(1);
    EXPECT_EQ(memory().total(), 2u);

    // No child of another process.
    desktop.put_window(FakeDesktop::Window{20, 200, "Frame", kScreen, platform::MonitorInfo{kScreen, kScreen}, {21}});
    desktop.set_foreground(20);
    ticks(1);
    // The lock screen reached through the host.
    desktop.put_window(FakeDesktop::Window{20, 200, "Frame", kScreen, platform::MonitorInfo{kScreen, kScreen}, {23}});
    ticks(1);
    EXPECT_EQ(memory().total(), 2u);
}

TEST_F(TrackerTest, IgnoreListMatchesKeysExactly) {
    host->put_setting("ignoredApps", nlohmann::json::array({{{"exe", "EDITOR.EXE"}, {"name", "Editor"}}}));
    ticks(1);
    EXPECT_EQ(memory().total(), 2u);
    host->put_setting("ignoredApps", nlohmann::json::array({nlohmann::json::array({"editor.exe", "Editor"})}));
    ticks(1);
    EXPECT_EQ(memory().total(), 2u);
    // One invalid entry makes the whole list empty: nothing is ignored.
    host->put_setting("ignoredApps",
                      nlohmann::json::array({{{"exe", "editor.exe"}, {"name", "Editor"}}, {{"exe", "other.exe"}}}));
    ticks(1);
    EXPECT_EQ(memory().total(), 4u);
}

TEST_F(TrackerTest, HourOfTheWallClock) {
    at(2025, 3, 20, 23, 59, 59);
    ticks(1);
    EXPECT_EQ(memory().hours[23], 2u);
    // The autumn change in Berlin: 02:30 comes twice, both in hour 2, both on the same day.
    host->fake.fake_clock().set(1761438600);  // 2025-10-26 00:30 UTC, 02:30 summer time
    ticks(1);
    host->fake.fake_clock().advance(3600);
    ticks(1);
    EXPECT_EQ(memory().hours[2], 4u);
    // The spring change: 02:00 to 03:00 does not exist; 03:30 is hour 3.
    at(2025, 3, 30, 3, 30);
    ticks(1);
    EXPECT_EQ(memory().hours[3], 2u);
}

// Every sleep ends 13 ms late, as on a busy machine; the ticks still fall two seconds apart on average, so ten
// minutes of the clock count ten minutes.
TEST_F(TrackerTest, TenMinutesOfTheClockCountTenMinutes) {
    platform::testing::FakeClock& clock = host->fake.fake_clock();
    clock.set_wake_delay(std::chrono::milliseconds(13));
    tracker();
    const std::uint64_t start = clock.unix_now_secs();
    platform::TickGrid grid(kTickPeriod, clock.steady_now());
    while (clock.unix_now_secs() < start + 600) tracker().wait_and_tick(grid);
    EXPECT_EQ(memory().total(), 600u);
    EXPECT_EQ(clock.sleeps(), 300u);
    EXPECT_EQ(file("2025-03-20").total(), 600u) << "saved on the cadence";
}

// History cleared while a tick asks about the application in front: the tick measured time from before the
// clearing and charges nothing, so no save brings the day back; the next tick counts again.
TEST_F(TrackerTest, ATickUnderWayWhenHistoryIsClearedChargesNothing) {
    ticks(1);
    ASSERT_EQ(file("2025-03-20").total(), 2u);
    bool cleared = false;
    host->on_settings_get = [&](std::string_view key) {
        if (key == "ignoredApps" && !std::exchange(cleared, true)) {
            EXPECT_TRUE(clear_history(*host));
        }
    };
    ticks(1);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(memory(), Day{});
    flush_today(*host);
    EXPECT_FALSE(std::filesystem::exists(days() / "2025-03-20.json"));
    ticks(1);
    EXPECT_EQ(memory().total(), 2u);
}

TEST_F(TrackerTest, DateChangeSavesTheOldDayLoadsTheNewAndPrunesOnce) {
    Day existing;
    existing.apps = {{"other.exe", {"Other", 100}}};
    existing.hours[0] = 100;
    ASSERT_TRUE(write_day_file(days() / "2025-03-21.json", existing));
    at(2025, 3, 20, 23, 59, 58);
    ticks(2);  // first tick saves; second charges and leaves the record dirty
    host->clear_records();

    at(2025, 3, 21, 0, 0, 0);
    ticks(1);
    EXPECT_EQ(file("2025-03-20").total(), 4u);
    EXPECT_EQ(memory().apps.at("other.exe").secs, 100u);
    EXPECT_EQ(memory().hours[0], 102u);
    EXPECT_EQ(file("2025-03-21").hours[0], 102u);  // the date-change tick saves and refreshes
    EXPECT_EQ(host->emitted().size(), 1u);
    EXPECT_EQ(host->settings().at("_lastSeenDate"), "2025-03-21");
}

TEST_F(TrackerTest, ClockJumpBackContinuesThatDaysFileAndHoldsPruning) {
    Day past;
    past.hours[12] = 50;
    ASSERT_TRUE(write_day_file(days() / "2025-03-01.json", past));
    ticks(2);
    at(2025, 3, 1, 12, 0);
    ticks(1);
    EXPECT_EQ(memory().hours[12], 52u);
    EXPECT_EQ(file("2025-03-20").total(), 4u);
    EXPECT_EQ(host->settings().at("_pruneHoldFrom"), "2025-03-01");
}

TEST_F(TrackerTest, DisplayNameFromTheDesktopEntryIsCachedPerPath) {
    std::ofstream(root / "apps" / "editor.desktop")
        << "[Desktop Entry]\nType=Application\nName[de]=Bearbeiter\nName=  Editor\\sPro  \nExec=/usr/bin/Editor.EXE %F\n";
    ticks(1);
    EXPECT_EQ(memory().apps.at("editor.exe").name, "Editor Pro");
    // The cache answers from now on, even when the entry changes.
    std::filesystem::remove(root / "apps" / "editor.desktop");
    ticks(1);
    EXPECT_EQ(memory().apps.at("editor.exe").name, "Editor Pro");
    TrackerState& s = *host->tracker_state();
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.names.at("/usr/bin/editor.exe"), "Editor Pro");
}

// Installed after the start: the file name serves until the application folders change, then the entry's name.
TEST_F(TrackerTest, AnApplicationInstalledLaterGetsItsEntrysName) {
    put_app(11, 101, "/opt/tool/tool");
    ticks(1);
    host->fake.fake_desktop().set_foreground(11);
    ticks(1);
    EXPECT_EQ(memory().apps.at("editor.exe").name, "Editor");
    EXPECT_EQ(memory().apps.at("tool").name, "tool");
    // Both installed into a folder below the application folder, as packages do; the tool is in front when
    // the change is seen, the editor only later.
    std::filesystem::create_directories(root / "apps" / "vendor");
    host->fake.fake_clock().advance(60);  // folders are scanned again at most once a minute
    for (const auto& [id, name, exe] : {std::tuple{"editor", "Editor Pro", "/usr/bin/Editor.EXE"},
                                        std::tuple{"tool", "Tool Kit", "/opt/tool/tool"}}) {
        const auto part = root / "apps" / "vendor" / (std::string(id) + ".desktop.part");
        std::ofstream(part) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exe << "\n";
        std::filesystem::rename(part, root / "apps" / "vendor" / (std::string(id) + ".desktop"));
    }
    ticks(1);
    EXPECT_EQ(memory().apps.at("tool").name, "Tool Kit");
    host->fake.fake_desktop().set_foreground(10);
    ticks(1);
    EXPECT_EQ(memory().apps.at("editor.exe").name, "Editor Pro");
    TrackerState& s = *host->tracker_state();
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.names.at("/usr/bin/editor.exe"), "Editor Pro");
}

// A Wayland compositor names the application, not its process: the key and name come from its desktop entry.
TEST_F(TrackerTest, WaylandApplicationIdIsChargedUnderItsEntrysProgram) {
    install_writer("env LANG=C ");
    writer_in_front();
    ticks(1);
    host->fake.fake_desktop().set_session_locked(true);
    ticks(1);
    const Day day = memory();
    EXPECT_EQ(day.apps.at("writer-bin"), (AppTime{"Writer", 2}));
    EXPECT_EQ(day.total(), 2u);
}

// Before the first reading of the desktop entries has ended, a Wayland id is charged under itself; once the
// reading is in, that time joins the entry's key, also in a tick that charges nothing: one row, in memory and
// in the day file, and the hours as they were.
TEST_F(TrackerTest, WaylandTimeChargedBeforeTheEntriesAreReadMovesToTheEntrysKey) {
    std::vector<std::function<void()>> held;
    scan_runner = [&](std::function<void()> scan) { held.push_back(std::move(scan)); };
    install_writer();
    writer_in_front();
    ticks(3);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(memory().apps, (AppMap{{"org.example.writer", {"org.example.Writer", 6}}}));
    held.back()();
    host->fake.fake_desktop().set_idle_seconds(10'000);
    ticks(1);
    flush_today(*host);
    EXPECT_EQ(file("2025-03-20").apps, (AppMap{{"writer-bin", {"Writer", 6}}}));
    host->fake.fake_desktop().set_idle_seconds(0);
    ticks(2);
    EXPECT_EQ(memory().apps, (AppMap{{"writer-bin", {"Writer", 10}}}));
    EXPECT_EQ(memory().hours[9], 10u);
    flush_today(*host);
    EXPECT_EQ(file("2025-03-20").apps, (AppMap{{"writer-bin", {"Writer", 10}}}));
}

// Installed after the start: the id is charged under itself until a reading of the changed folders finds its
// entry, which may happen while an application with a known entry is in front.
TEST_F(TrackerTest, WaylandTimeMovesWhenAnApplicationInstalledLaterIsFound) {
    std::ofstream(root / "apps" / "editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor\nExec=/usr/bin/Editor.EXE\n";
    writer_in_front();
    ticks(2);
    host->fake.fake_desktop().set_foreground(10);
    ticks(1);
    install_writer();
    ticks(1);
    EXPECT_EQ(memory().apps,
              (AppMap{{"editor.exe", {"Editor", 4}}, {"org.example.writer", {"org.example.Writer", 4}}}));
    host->fake.fake_clock().advance(60);  // folders are scanned again at most once a minute
    ticks(1);
    EXPECT_EQ(memory().apps, (AppMap{{"editor.exe", {"Editor", 6}}, {"writer-bin", {"Writer", 4}}}));
    writer_in_front();
    ticks(1);
    EXPECT_EQ(memory().apps, (AppMap{{"editor.exe", {"Editor", 6}}, {"writer-bin", {"Writer", 6}}}));
    EXPECT_EQ(memory().total(), 12u);
}

// An ignored application is never charged: once its entry is known, the time its id got before goes.
TEST_F(TrackerTest, WaylandTimeOfAnIdWhoseEntryIsIgnoredGoes) {
    std::vector<std::function<void()>> held;
    scan_runner = [&](std::function<void()> scan) { held.push_back(std::move(scan)); };
    host->put_setting("ignoredApps", nlohmann::json::array({{{"exe", "writer-bin"}, {"name", "Writer"}}}));
    install_writer();
    writer_in_front();
    ticks(2);
    EXPECT_EQ(memory().apps, (AppMap{{"org.example.writer", {"org.example.Writer", 4}}}));
    held.back()();
    ticks(1);
    EXPECT_EQ(memory().apps, AppMap{});
    EXPECT_EQ(memory().total(), 4u) << "the hours keep the time the computer was in use";
}

// What moves is what this tracker charged for the id into the record it holds: neither the time that an X11
// process of the id's file name got under the same key, nor what a clearing of history or a new day took away.
enum class Between { nothing, clearing, new_day };

class WaylandTimeBeforeTheEntry : public TrackerTest, public ::testing::WithParamInterface<Between> {};

TEST_P(WaylandTimeBeforeTheEntry, MovesOnlyWhatThisTrackerChargedIntoTheRecord) {
    std::vector<std::function<void()>> held;
    scan_runner = [&](std::function<void()> scan) { held.push_back(std::move(scan)); };
    install_writer();
    put_app(11, 101, "/opt/org.example.writer");
    writer_in_front();
    ticks(3);
    if (GetParam() == Between::clearing) {
        ASSERT_TRUE(clear_history(*host));
    }
    if (GetParam() == Between::new_day) at(2025, 3, 21, 9, 15);
    host->fake.fake_desktop().set_foreground(11);
    ticks(1);
    writer_in_front();
    ticks(2);
    ASSERT_EQ(held.size(), 1u);
    held.back()();
    ticks(1);
    const std::uint64_t moved = GetParam() == Between::nothing ? 10 : 4;
    EXPECT_EQ(memory().apps, (AppMap{{"org.example.writer", {"org.example.Writer", 2}},
                                     {"writer-bin", {"Writer", moved + 2}}}));
    EXPECT_EQ(memory().total(), moved + 4);
}

std::string between_name(const ::testing::TestParamInfo<Between>& info) {
    switch (info.param) {
        case Between::nothing: return "Nothing";
        case Between::clearing: return "AClearing";
        case Between::new_day: return "ANewDay";
    }
    return {};
}

INSTANTIATE_TEST_SUITE_P(Tracker, WaylandTimeBeforeTheEntry,
                         ::testing::Values(Between::nothing, Between::clearing, Between::new_day), between_name);

// A session whose desktop tells nobody which window is in front: nothing is counted, app.log and the page say so.
TEST_F(TrackerTest, WithoutAForegroundSourceNothingIsCountedAndThePageIsTold) {
    host->fake.fake_desktop().set_foreground_source(
        {platform::ForegroundSourceKind::none, "the Wayland compositor offers neither of the two"});
    host->fake.fake_desktop().set_foreground(std::nullopt);
    ticks(3);
    EXPECT_EQ(memory(), Day{});
    EXPECT_THAT(host->logs(), ::testing::Contains("desktop: foreground source none, nothing is counted: the Wayland "
                                                  "compositor offers neither of the two"));
    EXPECT_EQ(get_today(*host)["countingUnavailable"], true);
    EXPECT_EQ(get_today(*host)["countingUnavailableCause"], nullptr);
    host->fake.fake_desktop().set_foreground_source({});
    EXPECT_EQ(get_today(*host)["countingUnavailable"], false);
    EXPECT_EQ(get_today(*host)["countingUnavailableCause"], nullptr);
}

// A Plasma session whose compositor keeps its window list from the program: the page is told that cause, so that
// it can say what the user can do about it.
TEST_F(TrackerTest, APlasmaSessionWithoutTheWindowListTellsThePageWhy) {
    host->fake.fake_desktop().set_foreground_source({platform::ForegroundSourceKind::none,
                                                     "KDE Plasma shows its window list only to ...",
                                                     platform::NoSourceCause::plasma_entry});
    ticks(1);
    EXPECT_THAT(host->logs(), ::testing::Contains("desktop: foreground source none, nothing is counted: KDE Plasma "
                                                  "shows its window list only to ..."));
    EXPECT_EQ(get_today(*host)["countingUnavailable"], true);
    EXPECT_EQ(get_today(*host)["countingUnavailableCause"], "plasmaEntry");
}

TEST(DesktopEntryIndex, ScansAgainOnlyWhenAFolderChanged) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("entries-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    DesktopEntryIndex index({dir / "missing-at-first", dir / "apps"}, [](std::function<void()> scan) { scan(); });
    std::filesystem::create_directories(dir / "apps" / "sub");
    std::chrono::nanoseconds now{0};
    EXPECT_TRUE(index.refresh(now));  // the first scan
    EXPECT_EQ(index.name_for("/opt/tool"), std::nullopt);
    now += kDesktopEntryRescanInterval;
    EXPECT_FALSE(index.refresh(now));
    std::ofstream(dir / "apps" / "sub" / "tool.desktop") << "[Desktop Entry]\nName=Tool\nExec=/opt/tool\n";
    EXPECT_TRUE(index.refresh(now));  // a folder below the application folder changed
    EXPECT_EQ(index.name_for("/opt/tool"), "Tool");
    now += kDesktopEntryRescanInterval;
    EXPECT_FALSE(index.refresh(now));
    // An earlier folder appears with an entry of the same id, which hides the later one.
    std::filesystem::create_directories(dir / "missing-at-first" / "sub");
    std::ofstream(dir / "missing-at-first" / "sub" / "tool.desktop")
        << "[Desktop Entry]\nName=Better Tool\nExec=/opt/tool\n";
    EXPECT_TRUE(index.refresh(now));
    EXPECT_EQ(index.name_for("/opt/tool"), "Better Tool");
    std::filesystem::remove_all(dir);
}

// The folders are read away from the tick: the tick that first sees an application charges its file name, and a
// later one the entry's name once the scan has ended. A folder that changes all the time (here before every
// tick) is scanned again once a minute, not at every look-up.
TEST_F(TrackerTest, LookUpsNeverWaitForAScanAndAChangingFolderIsScannedOnceAMinute) {
    std::vector<std::function<void()>> held;
    scan_runner = [&](std::function<void()> scan) { held.push_back(std::move(scan)); };
    std::ofstream(root / "apps" / "editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor Pro\nExec=/usr/bin/Editor.EXE\n";
    ticks(1);
    ASSERT_EQ(held.size(), 1u) << "the first look-up starts the first scan";
    EXPECT_EQ(memory().apps.at("editor.exe").name, "Editor");
    held.back()();
    ticks(1);
    EXPECT_EQ(memory().apps.at("editor.exe").name, "Editor Pro");

    put_app(11, 101, "/opt/tool/tool");  // no entry: every tick asks whether the folders changed
    host->fake.fake_desktop().set_foreground(11);
    for (int tick = 0; tick < 30; ++tick) {
        const auto churn = root / "apps" / "churn.desktop";
        if (tick % 2 == 0) std::ofstream(churn) << "[Desktop Entry]\nName=Churn\nExec=churn\n";
        else std::filesystem::remove(churn);
        host->fake.fake_clock().advance(2);
        ticks(1);
        EXPECT_EQ(held.size(), tick < 29 ? 1u : 2u) << "after " << (tick + 1) * 2 << " s";
    }
    EXPECT_EQ(memory().apps.at("tool").name, "tool");
}

TEST_F(TrackerTest, FailedSavesLoseNothingAndRecoverWhenTheFolderIsBack) {
    std::filesystem::create_directories(days().parent_path());
    std::ofstream(days()) << "not a folder";  // every write below it fails
    ticks(30);
    EXPECT_EQ(memory().total(), 60u);
    {
        TrackerState& s = *host->tracker_state();
        std::lock_guard lock(s.mutex);
        EXPECT_TRUE(s.dirty);
    }
    std::filesystem::remove(days());
    ticks(30);
    EXPECT_EQ(file("2025-03-20").total(), 120u);
}

TEST(Identity, CoverRuleAndKeys) {
    EXPECT_TRUE(covers_monitor({0, 0, 100, 100}, {0, 0, 100, 100}));
    EXPECT_FALSE(covers_monitor({0, 0, 99, 100}, {0, 0, 100, 100}));
    EXPECT_TRUE(covers_monitor({-1, -1, 101, 101}, {0, 0, 100, 100}));
    EXPECT_EQ(app_key("/opt/ÉDIT/Ärger.EXE"), "ärger.exe");
}

}  // namespace
}  // namespace dayglass
