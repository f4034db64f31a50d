// Tracker state, pause and tray status, the six commands and the shell callbacks, over a fake host.
#include "dayglass/callbacks.hpp"
#include "dayglass/commands.hpp"
#include "dayglass/day_file.hpp"
#include "dayglass/day_store.hpp"
#include "dayglass/lifecycle.hpp"
#include "dayglass/status.hpp"
#include "support/host_test.hpp"
#include "support/waits.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <fstream>
#include <thread>

namespace dayglass {
namespace {

using testing::local_secs;
using nlohmann::json;

// Writes the bytes unchanged, in binary mode; the stream is a temporary, so the file is closed,
// and its contents flushed, at the end of the statement, before the caller reads or moves it.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file as raw bytes, NULs included, so a test can compare it byte for byte with
// what it wrote; a file that can't be opened gives an empty string.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts on a fake host whose clock reads 13:00 local time on 2025-03-20; setup() is
// left to each test, so day files can be laid down before the tracker first reads them.
class AppTest : public testing::HostTest {
protected:
    AppTest() { at(2025, 3, 20, 13, 0, 0); }

    // Later calls such as get_today read this clock, so a test can move within the day between
    // calls, as UsualByNow does at 00:30 and 01:00.
    void at(int y, int m, int d, int h, int mi, int s) { host->fake.fake_clock().set(local_secs(y, m, d, h, mi, s)); }
    void setup() { ASSERT_TRUE(setup_tracker(*host)); }
    // Runs fn under the record's mutex, the lock the tracker takes for each charge, so a change is
    // never seen half made; it needs setup() to have run, since before it the host has no tracker
    // state.
    void with_state(const std::function<void(TrackerState&)>& fn) {
        TrackerState& s = *host->tracker_state();
        std::lock_guard lock(s.mutex);
        fn(s);
    }
    // Adds the seconds both to hour 8 and to the application's row and marks the record dirty, the
    // same three changes a tracker charge makes, so the next flush has something to write. Two
    // calls of 30 seconds give hour 8 the 60 that TodaySummary expects.
    void charge_today(std::uint64_t secs, const std::string& key = "ed.exe", const std::string& name = "Ed") {
        with_state([&](TrackerState& s) {
            s.day.hours[8] += secs;
            s.day.apps[key].name = name;
            s.day.apps[key].secs += secs;
            s.dirty = true;
        });
    }
    // A day file `back` days before 2025-03-20.
    void past(int back, const Day& day) {
        // The date comes from the fixed 2025-03-20, not the clock, so files stay on their days
        // when at() moves the clock; back 0 writes today's file, back 1 writes 2025-03-19.json.
        const Date date = *add_days(Date{std::chrono::year{2025}, std::chrono::March, std::chrono::day{20}}, -back);
        ASSERT_TRUE(write_day_file(days() / (format_date(date) + ".json"), day));
    }
    // Only hourly seconds and no application rows, so totals and averages can be checked apart
    // from any application.
    static Day hours(std::initializer_list<std::pair<int, std::uint64_t>> values) {
        Day day;
        for (const auto& [h, v] : values) day.hours[static_cast<std::size_t>(h)] = v;
        return day;
    }
    // The seconds also go to hour 10, so the day's total equals the one row's time.
    static Day app(const std::string& key, const std::string& name, std::uint64_t secs) {
        Day day;
        day.apps[key] = {name, secs};
        day.hours[10] = secs;
        return day;
    }
    // Looks under the fixed date; the tests that use it keep the clock on that day.
    bool today_file_exists() const { return std::filesystem::exists(days() / "2025-03-20.json"); }
};

// Today's file written before setup becomes the record, so its 40 seconds are the starting total.
TEST_F(AppTest, SetupContinuesTodaysFileAndStartsOneThread) {
    past(0, app("ed.exe", "Ed", 40));
    setup();
    EXPECT_EQ(load_day(*host, today(*host)).total(), 40u);
    EXPECT_EQ(host->threads.size(), 1u);
    EXPECT_EQ(host->thread_names, std::vector<std::string>{"dayglass-track"});
    EXPECT_EQ(host->settings().at("_lastSeenDate"), "2025-03-20");  // pruned
}

// A day file torn by a crash: a whole record followed by NUL bytes, which is refused like any damage.
TEST_F(AppTest, SetupOverACorruptFileStartsFromZeroAndKeepsItAsideBeforeTheFirstSave) {
    // A whole valid record with four NUL bytes after it.
    const std::string damaged = format_day_file(app("ed.exe", "Ed", 40)) + std::string(4, '\0');
    std::filesystem::create_directories(days());
    write_bytes(days() / "2025-03-20.json", damaged);
    setup();
    // The record starts empty, not from the valid part before the NULs.
    EXPECT_EQ(load_day(*host, today(*host)), Day{});
    // Nothing is charged yet, so this flush writes nothing.
    flush_today(*host);
    EXPECT_EQ(read_bytes(days() / "2025-03-20.json"), damaged);  // untouched until something changes
    // The first save after a change writes the new record and keeps the old bytes under a name of
    // the form 2025-03-20.corrupt- and digits, which the log line names.
    charge_today(6);
    flush_today(*host);
    EXPECT_EQ(read_day_file(days() / "2025-03-20.json").total(), 6u);
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(days()))
        if (entry.path().filename().native().starts_with("2025-03-20.corrupt-")) copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_bytes(copies[0]), damaged);
    EXPECT_THAT(host->logs(), ::testing::Contains(::testing::MatchesRegex(
                                  "history: 2025-03-20\\.json was unreadable \\(not a valid day file\\); kept as "
                                  "2025-03-20\\.corrupt-[0-9]+\\.json")));
    // A second save after another change must make no further copy: the folder then holds the day
    // file and the one copy.
    charge_today(2);
    flush_today(*host);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(days()), {}), 2);  // kept aside once only
}

// A regular file stands where the days folder belongs, so each save fails; three failing flushes
// must give one log line, and once the file is gone one save logs that it works again. The record
// stays unsaved through the failures, so the 2 seconds from before them are written with the later
// 2, for 4.
TEST_F(AppTest, ASaveThatStartsFailingIsLoggedOnceAndOnceWhenItWorksAgain) {
    setup();
    std::filesystem::remove_all(days());
    write_bytes(days(), "a file where the folder belongs");
    charge_today(2);
    for (int tick = 0; tick < 3; ++tick) flush_today(*host);
    std::filesystem::remove(days());
    charge_today(2);
    flush_today(*host);
    // Nothing is unsaved by now, so this flush logs nothing more.
    flush_today(*host);
    std::vector<std::string> history;
    for (const auto& line : host->logs())
        if (line.starts_with("history: saving")) history.push_back(line);
    ASSERT_EQ(history.size(), 2u) << ::testing::PrintToString(host->logs());
    EXPECT_THAT(history[0], ::testing::StartsWith("history: saving 2025-03-20.json failed: "));
    EXPECT_EQ(history[1], "history: saving 2025-03-20.json works again");
    EXPECT_EQ(read_day_file(days() / "2025-03-20.json").total(), 4u);  // nothing lost meanwhile
}

// Probes the lock without waiting: try_lock fails while another thread holds it, and a try that
// succeeds is undone at once, so the probe leaves the lock as it found it.
bool held_by_another(std::mutex& mutex) {
    if (!mutex.try_lock()) return true;
    mutex.unlock();
    return false;
}

// A save that took its copy before the clearing must not bring the day back after the files are deleted: the
// save holds the files lock from its copy to its rename, and the clearing takes it before it empties the record.
// The save is held inside its write while the clearing starts.
TEST_F(AppTest, NoSaveRecreatesAClearedDay) {
    setup();
    charge_today(2, "old.exe", "Old");
    TrackerState& state = *host->tracker_state();
    std::promise<void> copied;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    // Only the first data-folder look-up blocks; later ones, the clearing's among them, go
    // straight through.
    std::atomic<bool> held{false};
    host->on_data_dir = [&] {  // the save's day_path, after its copy
        if (held.exchange(true)) return;
        copied.set_value();
        released.wait();
    };
    std::thread save([&] { flush_today(*host); });
    // Past this point the save has its copy and waits inside its write, holding the files lock.
    EXPECT_TRUE(dayglass::testing::wait_ready(copied.get_future(), "the save's write of the day file"));
    EXPECT_TRUE(held_by_another(state.files_mutex)) << "the save holds the files lock while it writes";
    // The clearing starts while the save holds the files lock, then the save is released; the
    // clearing can take the lock only after the save's rename, so it deletes what the save wrote.
    std::thread clear([&] { EXPECT_TRUE(clear_history(*host)); });
    go.set_value();
    save.join();
    clear.join();
    EXPECT_FALSE(today_file_exists()) << read_bytes(days() / "2025-03-20.json");
    EXPECT_EQ(load_day(*host, today(*host)), Day{});
    // The clearing left nothing unsaved, so a later flush writes no file.
    flush_today(*host);
    EXPECT_FALSE(today_file_exists());
}

// The other order: a save that starts while the files are being deleted waits, then has nothing to write.
TEST_F(AppTest, ASaveDuringTheClearingWaitsAndWritesNothing) {
    setup();
    charge_today(2, "old.exe", "Old");
    // A file already on disk gives the clearing something to delete.
    ASSERT_TRUE(write_day_file(days() / "2025-03-20.json", app("old.exe", "Old", 2)));
    TrackerState& state = *host->tracker_state();
    std::promise<void> listing;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> held{false};
    host->on_data_dir = [&] {  // the clearing's days_dir, with the record emptied and before the deletion
        if (held.exchange(true)) return;
        listing.set_value();
        released.wait();
    };
    std::thread clear([&] { EXPECT_TRUE(clear_history(*host)); });
    EXPECT_TRUE(dayglass::testing::wait_ready(listing.get_future(), "the clearing's deletion of the day files"));
    EXPECT_TRUE(held_by_another(state.files_mutex)) << "the clearing holds the files lock while it deletes";
    // This save starts while the clearing holds the files lock, so it waits, and then finds the
    // record emptied and nothing to write.
    std::thread save([&] { flush_today(*host); });
    go.set_value();
    clear.join();
    save.join();
    EXPECT_FALSE(today_file_exists());
}

// Two threads write different records to one path, 200 times each. Every write must succeed, the
// file must end as one whole record of the two, never a mix, and the folder must hold only the day
// file.
TEST_F(AppTest, WritersOfOneDayNeverShareATemporaryFile) {
    const auto path = days() / "2025-03-20.json";
    const Day a = app("a.exe", "A", 10), b = app("b.exe", "B", 20);
    std::atomic<int> failures{0};
    auto writer = [&](const Day& day) {
        for (int i = 0; i < 200; ++i)
            if (!write_day_file(path, day)) ++failures;
    };
    std::thread first(writer, a), second(writer, b);
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);
    const Day last = read_day_file(path);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(days()), {}), 1);  // no temporary file left
}

// Temporary files of day-file writes that a kill cut short: this process's own (the process id came back after a
// restart), those of ended processes and stale ones go at the next start; a recent one of another running
// process, which may still be renamed over its day, stays, as do other files.
TEST_F(AppTest, TemporariesLeftByKilledWritesAreRemovedAtStartAndByPruning) {
    std::filesystem::create_directories(days());
    // Process 5000 runs a dayglass image, so its temporaries count as those of another running
    // writer.
    host->fake.fake_processes().put_process(5000, "/usr/bin/dayglass");
    host->fake.fake_clock().set(static_cast<std::uint64_t>(::time(nullptr)));  // file times are real ones
    // Each name in left is expected gone after setup. In kept, the first is a recent one of the
    // running 5000; the others differ from the left names' pattern: no date, no process id and
    // count, or .json before .tmp.
    const std::vector<std::string> left = {"2025-03-20.tmp-4242-0", "2025-03-19.tmp-6000-3",
                                           "2025-03-18.tmp-5000-1"};
    const std::vector<std::string> kept = {"2025-03-20.tmp-5000-2", "notes.tmp-6000-1", "2025-03-20.tmp",
                                           "2025-03-20.json.tmp"};
    for (const auto& name : left) write_bytes(days() / name, "{\"apps\": {");
    for (const auto& name : kept) write_bytes(days() / name, "{");
    // Two hours back makes the 5000 temporary stale though its process still runs, so it goes too.
    const auto hours_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    std::filesystem::last_write_time(days() / "2025-03-18.tmp-5000-1", hours_ago);
    setup();
    for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(days() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(days() / name)) << name;

    // Once 5000 has ended, the pruning that set_retention runs removes its recent temporary as
    // well.
    host->fake.fake_processes().end_process(5000);  // its owner ended without finishing it
    set_retention(*host, 30);
    EXPECT_FALSE(std::filesystem::exists(days() / "2025-03-20.tmp-5000-2"));
}

// The fake host refuses to start the thread, and setup_tracker reports that as a failure.
TEST_F(AppTest, SetupFailsWhenTheThreadCannotStart) {
    host->fail_thread_start = true;
    EXPECT_FALSE(setup_tracker(*host));
}

// The first flush has nothing charged and writes no file. After save_at_exit has written the 10
// seconds and the file is removed, a second save_at_exit writes nothing, because nothing is left
// unsaved.
TEST_F(AppTest, FlushWritesOnlyUnsavedChangesAndExitSavesOnce) {
    setup();
    flush_today(*host);
    EXPECT_FALSE(today_file_exists());
    charge_today(10);
    save_at_exit(*host);
    EXPECT_EQ(read_day_file(days() / "2025-03-20.json").total(), 10u);
    std::filesystem::remove(days() / "2025-03-20.json");
    save_at_exit(*host);
    EXPECT_FALSE(today_file_exists());
}

// Without setup there is no tracker state: the flush and the tooltip update return with no effect.
TEST_F(AppTest, FlushWithoutStateDoesNothing) {
    flush_today(*host);
    update_tray_tooltip(*host, false);
    EXPECT_TRUE(host->tooltips().empty());
}

// Whole minutes are shown, rounded down: 3599 seconds give 59 minutes, 7199 give 1 hour 59. Hours
// are not capped at a day: 90061 is 25 × 3600 + 61, so 25 hours 1 minute.
TEST_F(AppTest, TooltipDurations) {
    setup();
    const std::pair<std::uint64_t, std::string> cases[] = {
        {0, "<app.duration.m m=0>"},
        {3599, "<app.duration.m m=59>"},
        {3600, "<app.duration.hm h=1 m=0>"},
        {7199, "<app.duration.hm h=1 m=59>"},
        {90061, "<app.duration.hm h=25 m=1>"},
    };
    for (const auto& [secs, text] : cases) {
        // The whole time is put in hour 0, so the tooltip shows the day's total taken from the
        // hours.
        with_state([&](TrackerState& s) { s.day = hours({{0, secs}}); });
        update_tray_tooltip(*host, false);
        EXPECT_EQ(host->tooltips().back(), "<app.tray.tooltip duration=" + text + ">");
    }
}

// Pausing saves at once, so the 4 charged seconds are on disk straight after; 4 seconds round down
// to 0 minutes in the paused tooltip, the pause item is checked, an update with null is emitted
// and the change is reported.
TEST_F(AppTest, PausingAndResuming) {
    setup();
    charge_today(4);
    apply_paused(*host, true);
    EXPECT_EQ(host->settings().at("paused"), true);
    EXPECT_EQ(read_day_file(days() / "2025-03-20.json").total(), 4u);
    EXPECT_EQ(host->tooltips().back(), "<app.tray.tooltipPaused duration=<app.duration.m m=0>>");
    EXPECT_EQ(host->checks().back(), (std::pair<std::string, bool>{"pause", true}));
    EXPECT_EQ(host->emitted().back(), "dayglass://update null");
    EXPECT_EQ(host->reports().back().first, "settings_changed:paused");
    EXPECT_TRUE(is_paused(*host));

    apply_paused(*host, false);
    EXPECT_EQ(host->settings().at("paused"), false);
    EXPECT_EQ(host->checks().back(), (std::pair<std::string, bool>{"pause", false}));
    EXPECT_FALSE(is_paused(*host));
}

// "paused" as the string "true" is not a boolean, so it reads as not paused. An ignoredApps list
// is dropped whole when any entry lacks a name; an entry may be an object, whose extra members are
// ignored, or a two-item array of exe and name, while a three-item array drops the list again.
TEST_F(AppTest, SettingReadersFallBack) {
    host->put_setting("paused", "true");
    EXPECT_FALSE(is_paused(*host));
    host->put_setting("ignoredApps", json::array({{{"exe", "a.exe"}, {"name", "A"}}, {{"exe", "b.exe"}}}));
    EXPECT_TRUE(ignored_apps(*host).empty());
    host->put_setting("ignoredApps", json::array({{{"exe", "a.exe"}, {"name", "A"}, {"x", 1}}, json::array({"b", "B"})}));
    EXPECT_EQ(ignored_apps(*host), (std::vector<IgnoredApp>{{"a.exe", "A"}, {"b", "B"}}));
    host->put_setting("ignoredApps", json::array({json::array({"b", "B", "C"})}));
    EXPECT_TRUE(ignored_apps(*host).empty());
}

// Only exact names match: a close name, the empty string, upper case and the shell's own command
// names give none.
TEST(AppCommands, MatchByLengthThenBytes) {
    EXPECT_EQ(match_app_command("get_week"), AppCommand::get_week);
    EXPECT_EQ(match_app_command("get_today"), AppCommand::get_today);
    EXPECT_EQ(match_app_command("seen_apps"), AppCommand::seen_apps);
    EXPECT_EQ(match_app_command("set_paused"), AppCommand::set_paused);
    EXPECT_EQ(match_app_command("set_retention"), AppCommand::set_retention);
    EXPECT_EQ(match_app_command("clear_history"), AppCommand::clear_history);
    for (const char* other : {"get_todax", "get_weeks", "", "GET_TODAY", "info", "plugin:kelvra|info"}) {
        EXPECT_FALSE(match_app_command(other)) << other;
    }
}

// Both charges land in hour 8, hence 60 there; currentHour follows the 13:00 clock; with equal
// seconds ab.exe is listed before ed.exe; with no earlier day files usualByNow is null.
TEST_F(AppTest, TodaySummary) {
    setup();
    charge_today(30, "ed.exe", "Ed");
    charge_today(30, "ab.exe", "Ab");
    const json result = get_today(*host);
    EXPECT_EQ(result["date"], "2025-03-20");
    EXPECT_EQ(result["totalSecs"], 60);
    EXPECT_EQ(result["hours"].size(), 24u);
    EXPECT_EQ(result["hours"][8], 60);
    EXPECT_EQ(result["currentHour"], 13);
    EXPECT_EQ(result["apps"], json::parse(R"([{"exe":"ab.exe","name":"Ab","secs":30},{"exe":"ed.exe","name":"Ed","secs":30}])"));
    EXPECT_TRUE(result["usualByNow"].is_null());
    EXPECT_EQ(result["paused"], false);
}

// Past days are averaged over those with any use: day 1 has none and leaves the divisor, day 3
// counts with 0 before now, and day 8 lies outside the seven days. Hours before the current one
// count whole, so at 13:00 day 2 adds 100 + 50 and not its 999 at 13.
TEST_F(AppTest, UsualByNow) {
    setup();
    past(1, Day{});                            // no use: not counted
    past(2, hours({{0, 100}, {12, 50}, {13, 999}}));
    past(3, hours({{20, 500}}));               // all use later in the day: counts, adds 0
    past(8, hours({{0, 10000}}));              // beyond the seven days
    EXPECT_EQ(get_today(*host)["usualByNow"], 75);  // (150 + 0) / 2

    // At 00:30 half of hour 0 has passed, so day 2 adds half of its 100.
    at(2025, 3, 20, 0, 30, 0);
    EXPECT_EQ(get_today(*host)["usualByNow"], 25);  // (50 + 0) / 2

    // Shares adding up to 21 over 2 days: 10.5 rounds up.
    std::filesystem::remove_all(days());
    // At 01:00 all of hour 0 has passed: (11 + 10) / 2 is 10.5.
    past(1, hours({{0, 11}}));
    past(2, hours({{0, 10}}));
    at(2025, 3, 20, 1, 0, 0);
    EXPECT_EQ(get_today(*host)["usualByNow"], 11);
}

// With no day of use the result is null, not 0.
TEST_F(AppTest, UsualByNowIsNullForZeroDays) {
    setup();
    past(1, Day{});
    past(2, Day{});
    EXPECT_TRUE(get_today(*host)["usualByNow"].is_null());
}

// days runs from six days back to today. dailyAvg averages only past days with use, (3600 + 7200)
// / 2 = 5400; the empty day six back is not counted.
TEST_F(AppTest, WeekSummary) {
    setup();
    past(6, Day{});
    past(5, hours({{1, 3600}}));
    past(3, hours({{1, 7200}}));
    charge_today(100000);  // today never enters the average
    json result = get_week(*host);
    ASSERT_EQ(result["days"].size(), 7u);
    EXPECT_EQ(result["days"][0], json::parse(R"({"date":"2025-03-14","totalSecs":0})"));
    EXPECT_EQ(result["days"][6], json::parse(R"({"date":"2025-03-20","totalSecs":100000})"));
    EXPECT_EQ(result["dailyAvg"], 5400);

    std::filesystem::remove_all(days());
    // Here (1 + 2) / 2 gives 1, and without files the average is null while the seven days remain.
    past(2, hours({{1, 1}}));
    past(1, hours({{1, 2}}));
    EXPECT_EQ(get_week(*host)["dailyAvg"], 1);
    std::filesystem::remove_all(days());
    EXPECT_TRUE(get_week(*host)["dailyAvg"].is_null());
    EXPECT_EQ(get_week(*host)["days"].size(), 7u);
}

// The week adds day 5's 10 to today's 5 under today's name B; seen_apps has the same 15 but the
// name A from the older file, takes the file 30 days back, leaves the one 31 days back, and lists
// x.exe first.
TEST_F(AppTest, WeekTakesTheLatestNameSeenAppsTheOldest) {
    setup();
    past(5, app("x.exe", "A", 10));
    past(30, app("old.exe", "Old", 1));
    past(31, app("older.exe", "Older", 1));
    charge_today(5, "x.exe", "B");
    const json week = get_week(*host);
    EXPECT_EQ(week["apps"], json::parse(R"([{"exe":"x.exe","name":"B","secs":15}])"));
    const json seen = seen_apps(*host);
    EXPECT_EQ(seen, json::parse(R"([{"exe":"x.exe","name":"A","secs":15},{"exe":"old.exe","name":"Old","secs":1}])"));
}

// A Wayland window without an application id is charged under the empty key and name: its day files read
// back with that row, and every view carries it with its time.
TEST_F(AppTest, TheRowWithoutANameReadsBackFromItsDayFiles) {
    // Hour 10 holds both rows' time, 70. The empty row adds up over the two files, 40 + 20 = 60,
    // in the week and in seen_apps.
    Day day = app("", "", 40);
    day.apps["ed.exe"] = {"Ed", 30};
    day.hours[10] = 70;
    past(0, day);
    past(1, app("", "", 20));
    setup();
    EXPECT_EQ(load_day(*host, today(*host)), day);
    EXPECT_EQ(get_today(*host)["apps"],
              json::parse(R"([{"exe":"","name":"","secs":40},{"exe":"ed.exe","name":"Ed","secs":30}])"));
    EXPECT_EQ(get_week(*host)["apps"],
              json::parse(R"([{"exe":"","name":"","secs":60},{"exe":"ed.exe","name":"Ed","secs":30}])"));
    EXPECT_EQ(seen_apps(*host),
              json::parse(R"([{"exe":"","name":"","secs":60},{"exe":"ed.exe","name":"Ed","secs":30}])"));
}

// Earlier days come from memory while their files are unchanged; a rewritten, a cleared and a new file are
// seen at the next call, and today comes from the tracker's record.
TEST_F(AppTest, ViewsFollowDayFilesAsTheyChange) {
    // Unchanged files must give equal answers on a second call.
    setup();
    past(1, app("ed.exe", "Ed", 60));
    const auto week = get_week(*host);
    const auto today = get_today(*host);
    const auto seen = seen_apps(*host);
    EXPECT_EQ(week["days"][5]["totalSecs"], 60);
    EXPECT_EQ(get_week(*host), week);
    EXPECT_EQ(get_today(*host), today);
    EXPECT_EQ(seen_apps(*host), seen);

    // A rewritten day 1 and a new day 3 are seen at once: the average is (3600 + 1800) / 2 = 2700.
    past(1, app("ed.exe", "Editor", 3600));
    past(3, hours({{9, 1800}}));
    EXPECT_EQ(get_week(*host)["apps"], json::parse(R"([{"exe":"ed.exe","name":"Editor","secs":3600}])"));
    EXPECT_EQ(get_week(*host)["dailyAvg"], 2700);
    EXPECT_EQ(get_today(*host)["usualByNow"], 2700);  // 13:00: both days' use lies before now
    EXPECT_EQ(seen_apps(*host), json::parse(R"([{"exe":"ed.exe","name":"Editor","secs":3600}])"));

    // Today's 120 seconds add to the row, and today's name Ed replaces Editor.
    charge_today(120, "ed.exe", "Ed");
    EXPECT_EQ(get_week(*host)["apps"], json::parse(R"([{"exe":"ed.exe","name":"Ed","secs":3720}])"));

    // After clearing no past day is left, so both averages are null and the week has no
    // application.
    ASSERT_TRUE(clear_history(*host));
    const json cleared = get_week(*host);
    EXPECT_TRUE(cleared["dailyAvg"].is_null());
    EXPECT_EQ(cleared["apps"], json::array());
    EXPECT_TRUE(get_today(*host)["usualByNow"].is_null());
}

// 3 is raised to the minimum 7: the file seven days back goes, the one six back stays. 100000 is
// lowered to 3650.
TEST_F(AppTest, SetRetentionClampsPrunesAndEmits) {
    setup();
    past(7, Day{});
    past(6, Day{});
    EXPECT_EQ(set_retention(*host, 3), nullptr);
    EXPECT_EQ(host->settings().at("retentionDays"), 7);
    EXPECT_FALSE(std::filesystem::exists(days() / "2025-03-13.json"));
    EXPECT_TRUE(std::filesystem::exists(days() / "2025-03-14.json"));
    EXPECT_EQ(host->emitted().back(), "dayglass://update null");
    EXPECT_EQ(host->reports().back(), (std::pair<std::string, json>{"settings_changed:retentionDays", 7}));
    EXPECT_EQ(set_retention(*host, 100000), nullptr);
    EXPECT_EQ(host->settings().at("retentionDays"), 3650);
}

// The answer is the flag as given.
TEST_F(AppTest, SetPausedAnswersTheFlag) {
    setup();
    EXPECT_EQ(set_paused(*host, true), true);
    EXPECT_EQ(set_paused(*host, false), false);
}

// Every regular file in the days folder goes, notes.txt included, while the sub folder stays,
// leaving one entry.
TEST_F(AppTest, ClearHistoryDeletesFilesKeepsFolders) {
    setup();
    past(1, Day{});
    past(0, Day{});
    std::ofstream(days() / "notes.txt") << "x";
    std::filesystem::create_directories(days() / "sub");
    charge_today(10);
    const auto result = clear_history(*host);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, nullptr);
    EXPECT_EQ(host->reports().front().first, "history_cleared");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(days()), {}), 1);
    EXPECT_TRUE(std::filesystem::is_directory(days() / "sub"));
    EXPECT_EQ(load_day(*host, today(*host)), Day{});
    flush_today(*host);
    EXPECT_FALSE(today_file_exists());  // nothing unsaved after clearing
    EXPECT_EQ(host->emitted().back(), "dayglass://update null");
}

// With no day file ever written, clearing still succeeds and emits exactly one update.
TEST_F(AppTest, ClearHistoryWithoutFolderStillRefreshes) {
    setup();
    EXPECT_EQ(*clear_history(*host), nullptr);
    EXPECT_EQ(host->emitted().size(), 1u);
}

// Makes a file undeletable: the immutable attribute where the file system and our rights allow it, else a
// read-only folder (which stops everyone but root). False when neither works.
bool pin_file(const std::filesystem::path& file, bool pinned) {
    // A read-only open is enough for the flag ioctls; setting the immutable flag needs a
    // capability ordinary users usually lack, and not every file system supports these flags, so a
    // failure falls through to the folder.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = pinned ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        if (ok) return true;
    }
    // Root ignores folder permissions, so a read-only folder pins nothing for root.
    if (::geteuid() == 0) return false;
    // Without write permission on its folder, no entry in it can be removed; unpinning gives the
    // permission back.
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_write,
                                 pinned ? std::filesystem::perm_options::remove : std::filesystem::perm_options::add);
    return true;
}

TEST_F(AppTest, ClearHistoryReportsFilesThatStay) {
    setup();
    past(1, Day{});
    const auto held = days() / "2025-03-19.json";
    // Neither way works here, so the test can't make its case and is skipped.
    if (!pin_file(held, true)) GTEST_SKIP() << "no way to make a file undeletable here";
    const auto result = clear_history(*host);
    // Unpinned before the assertions, so a failing one cannot leave an undeletable file behind for
    // the folder cleanup.
    pin_file(held, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "<app.error.someFilesNotDeleted>");
    EXPECT_EQ(host->logs().back(), "history: 1 day files couldn't be deleted");
    EXPECT_TRUE(std::filesystem::exists(held));
}

// A shell item and the near name "paus" must write no settings.
TEST_F(AppTest, TrayItemToggles) {
    setup();
    on_tray_menu_item(*host, "pause");
    EXPECT_TRUE(is_paused(*host));
    on_tray_menu_item(*host, "pause");
    EXPECT_FALSE(is_paused(*host));
    // Records are cleared first so the count of settings writes starts at zero.
    host->clear_records();
    on_tray_menu_item(*host, "kelvra:quit");
    on_tray_menu_item(*host, "paus");
    EXPECT_EQ(host->settings_writes(), 0);
}

// Granting consent saves nothing; withdrawing it writes the 8 unsaved seconds at once.
TEST_F(AppTest, ConsentWithdrawnSavesAtOnce) {
    setup();
    charge_today(8);
    on_consent_changed(*host, true);
    EXPECT_FALSE(today_file_exists());
    on_consent_changed(*host, false);
    EXPECT_EQ(read_day_file(days() / "2025-03-20.json").total(), 8u);
}

// With consent off the language change leaves the tooltip alone; with it on, one tooltip is set.
TEST_F(AppTest, LanguageChangeRebuildsTheTooltipOnlyWithConsent) {
    setup();
    host->consent = false;
    on_language_changed(*host);
    EXPECT_TRUE(host->tooltips().empty());
    host->consent = true;
    on_language_changed(*host);
    EXPECT_EQ(host->tooltips().size(), 1u);
}

// Before setup the defaults show: 90 days kept, 3 idle minutes, nothing today.
TEST_F(AppTest, DailyProperties) {
    EXPECT_EQ(daily_properties(*host).dump(),
              R"({"tracking_paused":false,"retention_days":90,"ignored_apps_count":0,"idle_limit_min":3,)"
              R"("tracked_min_today":0,"apps_today":0})");
    setup();
    charge_today(7000, "a", "A");
    charge_today(200, "b", "B");
    // 7000 + 200 + 59 = 7259 seconds, which is 120 whole minutes, rounded down.
    charge_today(59, "c", "C");
    struct Case {
        json retention, idle;
        std::uint64_t retention_out, idle_out;
    };
    // Retention below 7 rises to 7 and above 3650 falls to it; idle 0 rises to 1 and 90 falls to
    // 60; a negative number, a string, null or the non-integer 2.0 falls back to the default.
    const Case cases[] = {{5, 0, 7, 1}, {10000, 90, 3650, 60}, {-1, nullptr, 90, 3}, {"x", 2.0, 90, 3}, {30, 5, 30, 5}};
    for (const auto& c : cases) {
        host->put_setting("retentionDays", c.retention);
        host->put_setting("idleMin", c.idle);
        const auto props = daily_properties(*host);
        EXPECT_EQ(props["retention_days"], c.retention_out);
        EXPECT_EQ(props["idle_limit_min"], c.idle_out);
        EXPECT_EQ(props["tracked_min_today"], 120);
        EXPECT_EQ(props["apps_today"], 3);
    }
}

}  // namespace
}  // namespace dayglass
