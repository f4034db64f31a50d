/*
 * Tests the report helpers. These cover reading campaign markers from installer names and turning
 * new crash and hang log entries into events once each, using saved log lengths. They also cover
 * reading a log's tail, spotting autostart changes, and the daily reporter driven by a scripted
 * clock. The uninstall address, folder choice and properties are checked too, as is counting other
 * applications' data folders. The log checks share an Analytics fixture on an unreachable loopback
 * address over a temporary folder.
 */
#include "kelvra/analytics/reports.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::TempFolder;
using testing::write_bytes;

TEST(Campaign, MarkerInTheInstallerName) {
    struct Case {
        std::string_view name;
        std::optional<Campaign> expected;
    };
    // Matching ignores case and gives lower-case values. A bad marker is skipped in favour of a
    // later good one, and an unclosed marker gives nothing.
    const Case cases[] = {
        {"Dayglass-Setup (c-abc123xyz-spring).exe", Campaign{"abc123xyz", "spring"}},
        {"DAYGLASS-SETUP (C-ABC123XYZ-SPRING).EXE", Campaign{"abc123xyz", "spring"}},
        {"setup(c-abcdef).exe", Campaign{"abcdef", std::nullopt}},
        {"setup (c-abcde-x).exe", std::nullopt},                  // token of five characters
        {"setup (c-abcdef-x-y).exe", std::nullopt},               // a second "-"
        {"setup (c-abcdef-).exe", std::nullopt},                  // empty campaign
        {"setup (c-abcdefghijklmnopq).exe", std::nullopt},        // token of seventeen
        {"setup (c-abcdef-abcdefghijklmnopq).exe", std::nullopt},  // campaign of seventeen
        {"setup (c-bad_token) (c-good123-b).exe", Campaign{"good123", "b"}},
        {"setup (c-(c-abcdefg).exe", Campaign{"abcdefg", std::nullopt}},
        {"setup (c-abcdefg", std::nullopt},
        {"setup.exe", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_campaign(c.name), c.expected) << c.name;
}

class LogChecks : public ::testing::Test {
protected:
    std::vector<json> events() {
        return analytics_.with_queue([](const EventQueue& queue) {
            std::vector<json> out;
            for (const std::string& text : queue.events) out.push_back(json::parse(text));
            return out;
        });
    }

    TempFolder folder_;
    Analytics analytics_{"http://127.0.0.1:1", "i", folder_.path(), "k", EventQueue{}, json::object(), {}};
    // The header each log entry begins with: time, seconds and version.
    const std::string prefix_ = "2026-12-14 10:00:00Z (1797242400) v0.3.1 ";
};

TEST_F(LogChecks, ANewCrashIsReportedOnceAndADeletedLogResetsTheLength) {
    // The first line gives where and what, the second the action taken, then the stack, and "---"
    // ends the entry.
    const std::string entry = prefix_ + "panic in thread 'main' at src/a.cpp:1: boom\nrestarting hidden\nstack:\n   0: x+0x1\nbacktrace:\n---\n";
    write_bytes(folder_ / "crash.log", entry);
    // The two flags turn up in the event as crash_loop and restarted.
    check_crash_log(analytics_, folder_.path(), true, false);
    // The file length equals the saved one, so no event is added.
    check_crash_log(analytics_, folder_.path(), true, false);  // the next start: same length, no event
    std::vector<json> sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["event"], "crash_detected");
    // "where" is the version without its "v" plus the text up to the last ": ". The message is
    // what follows. Stack lines lose their leading spaces.
    EXPECT_EQ(sent[0]["properties"], json({{"kind", "panic"}, {"where", "0.3.1 panic in thread 'main' at src/a.cpp:1"},
                                           {"message", "boom"}, {"action", "restarting hidden"}, {"stack", "0: x+0x1"},
                                           {"crash_loop", true}, {"restarted", false}}));
    EXPECT_EQ(analytics_.state().crash_log_len, entry.size());

    std::filesystem::remove(folder_ / "crash.log");
    // A missing log sets the saved length back to 0 and adds no event.
    check_crash_log(analytics_, folder_.path(), false, false);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(analytics_.state().crash_log_len, 0u);
}

TEST_F(LogChecks, HangNumbersComeFromTheNewestEntrysFirstLine) {
    // Older entries fill more than the 16 KiB read back, so the tail begins inside one of them.
    std::string log;
    while (log.size() < 20'000) log += prefix_ + "hang: main thread not responding for 9 s (heartbeat 8 s ago)\nrestarting hidden\nstack:\n  (stack not available)\n---\n";
    log += prefix_ + "hang: main thread not responding for 45 s (heartbeat 44 s ago)\nexiting: ending the process\nstack:\n   0: dayglass+0x10\n---\n";
    write_bytes(folder_ / "hang.log", log);
    // The flag appears as restarted.
    check_hang_log(analytics_, folder_.path(), true);
    const std::vector<json> sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["event"], "app_hang");
    const json& props = sent[0]["properties"];
    EXPECT_EQ(props["hang_s"], 45);
    EXPECT_EQ(props["heartbeat_age_s"], 44);
    EXPECT_EQ(props["kind"], "hang");
    EXPECT_EQ(props["action"], "exiting: ending the process");
    EXPECT_EQ(props["stack"], "0: dayglass+0x10");
    EXPECT_EQ(props["restarted"], true);
    EXPECT_EQ(analytics_.state().hang_log_len, log.size());
    // Without numbers in the line, both fields are null.
    EXPECT_EQ(hang_numbers("x hang: odd\n---\n"), json({{"hang_s", nullptr}, {"heartbeat_age_s", nullptr}}));
}

TEST_F(LogChecks, TailIsTheLastSixteenKibWithBrokenCharactersReplaced) {
    // One two-byte character plus kLogTailBytes − 1 bytes makes the file one byte longer than the
    // tail.
    std::string log(kLogTailBytes - 1, 'a');
    log = "\xC3\xA9" + log;  // the tail starts on the second byte of the "é"
    write_bytes(folder_ / "x.log", log);
    const std::string tail = read_log_tail(folder_ / "x.log");
    EXPECT_EQ(tail.substr(0, 3), "\xEF\xBF\xBD");
    // The lone continuation byte becomes a three-byte replacement character: kLogTailBytes − 1 +
    // 3.
    EXPECT_EQ(tail.size(), kLogTailBytes - 1 + 3);
    // A missing file gives empty text.
    EXPECT_EQ(read_log_tail(folder_ / "missing.log"), "");
}

TEST(AutostartCheck, OnlyChangesMadeOutsideTheApplication) {
    using S = std::optional<std::string>;
    // With no earlier state, the first check only records.
    EXPECT_FALSE(autostart_change(std::nullopt, S("on")));  // the first check only records
    EXPECT_FALSE(autostart_change(S("on"), S("on")));
    EXPECT_EQ(autostart_change(S("on"), S("disabledInWindows")),
              json({{"source", "windows"}, {"from", "on"}, {"state", "disabledInWindows"}}));
    // An entry that disappears is reported with a null state.
    EXPECT_EQ(autostart_change(S("off"), std::nullopt), json({{"source", "windows"}, {"from", "off"}, {"state", nullptr}}));
    EXPECT_FALSE(autostart_change(std::nullopt, std::nullopt));
}

// Runs the reporter through a scripted calendar: each sleep moves the clock on; the date is looked up by the
// seconds slept so far.
class ScriptedDays final : public DailyClock {
public:
    // Each pair gives the elapsed time from which a date applies. sleeps is how many sleeps are
    // allowed before sleep returns false.
    ScriptedDays(std::vector<std::pair<std::chrono::seconds, std::string>> dates, std::size_t sleeps)
        : dates_(std::move(dates)), sleeps_left_(sleeps) {}
    bool sleep(std::chrono::seconds duration) override {
        // Returning false ends the reporter's loop.
        if (sleeps_left_ == 0) return false;
        --sleeps_left_;
        sleeps.push_back(duration);
        elapsed_ += duration;
        return true;
    }
    // Returns the date of the last pair whose start has passed, or empty text when none has.
    std::string today() override {
        std::string date;
        for (const auto& [from, text] : dates_) {
            if (elapsed_ >= from) date = text;
        }
        return date;
    }
    std::vector<std::chrono::seconds> sleeps;

private:
    std::vector<std::pair<std::chrono::seconds, std::string>> dates_;
    std::size_t sleeps_left_;
    std::chrono::seconds elapsed_{0};
};

TEST(DailyReporter, OncePerDateAndSoonAfterMidnight) {
    TempFolder folder;
    Analytics analytics("http://127.0.0.1:1", "i", folder.path(), "k", EventQueue{}, json::object(), {});
    // Started at 23:30: midnight comes 30 minutes later.
    ScriptedDays days({{0s, "2026-12-14"}, {1800s, "2026-12-15"}}, 8);
    int built = 0;
    // The builder counts its calls, so built shows how many reports were made.
    daily_reporter(analytics, days, [&] { return json{{"n", ++built}, {"uptime_min", 0}}; });
    // One short first wait, then a pass every ten minutes.
    EXPECT_EQ(days.sleeps, (std::vector<std::chrono::seconds>{120s, 600s, 600s, 600s, 600s, 600s, 600s, 600s}));
    const std::vector<std::string> texts = analytics.with_queue([](const EventQueue& q) {
        return std::vector<std::string>(q.events.begin(), q.events.end());
    });
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(json::parse(texts[0])["properties"]["n"], 1);
    EXPECT_EQ(json::parse(texts[1])["properties"]["n"], 2);
    EXPECT_EQ(analytics.state().last_daily, "2026-12-15");
    // The second report went out at the first pass after midnight: 120 + 3 × 600 s.
    EXPECT_EQ(built, 2);

    // A later start on the same date sends nothing.
    ScriptedDays same_day({{0s, "2026-12-15"}}, 3);
    // The date equals last_daily, so the builder is never called.
    daily_reporter(analytics, same_day, [&] { return json{{"n", ++built}}; });
    EXPECT_EQ(built, 2);
}

TEST(UninstallReport, FarewellAddressAndFolderChoice) {
    // The base's trailing slash is dropped, the path goes before "bye/", and the install id is
    // added only when given.
    EXPECT_EQ(bye_url("https://dayglass.example/", "", "dayglass", "0.3.1", std::string("i-1")),
              "https://dayglass.example/bye/?a=dayglass&v=0.3.1&i=i-1");
    EXPECT_EQ(bye_url("https://dayglass.example", "/de", "dayglass", "0.3.1", std::nullopt),
              "https://dayglass.example/de/bye/?a=dayglass&v=0.3.1");

    TempFolder root;
    const std::vector<std::filesystem::path> candidates = {root / "roaming", root / "local", root / "tmp"};
    // When no candidate exists, the first is chosen.
    EXPECT_EQ(uninstall_folder(candidates), root / "roaming");
    std::filesystem::create_directories(root / "tmp");
    // Only the existing candidate is taken.
    EXPECT_EQ(uninstall_folder(candidates), root / "tmp");
    std::filesystem::create_directories(root / "local");
    write_bytes(root / "local" / "install-id", "x");
    std::filesystem::create_directories(root / "roaming");
    // A folder holding install-id wins over an earlier one that merely exists.
    EXPECT_EQ(uninstall_folder(candidates), root / "local");
}

TEST(UninstallReport, Properties) {
    const std::uint64_t now = 1'797'242'400;
    // Three days and one second count as three whole days. The $set holds the uninstall time in
    // ISO form.
    EXPECT_EQ(uninstall_properties({.silent = true, .reinstall = false, .consented = true,
                                    .installed_at = now - 3 * 86400 - 1, .had_install_id = true},
                                   now),
              json({{"silent", true}, {"reinstall", false}, {"consented", true}, {"days_since_install", 3},
                    {"had_install_id", true},
                    {"$set", {{"uninstalled", true}, {"uninstalled_at", "2026-12-14T10:00:00Z"}, {"uninstalled_after_days", 3}}}}));
    // With no install time, the day count is null and $set is empty.
    const json reinstall = uninstall_properties({.reinstall = true, .installed_at = std::nullopt}, now);
    EXPECT_EQ(reinstall["$set"], json::object());
    EXPECT_EQ(reinstall["days_since_install"], nullptr);
}

TEST(OtherApps, CountsTheMakersOtherApplications) {
    TempFolder root;
    // Sibling folders sharing the id's dotted prefix are counted, excluding the own id and the
    // unrelated folder.
    for (const char* name : {"app.kelvra.dayglass", "app.kelvra.other", "app.kelvra.third", "unrelated"})
        std::filesystem::create_directories(root / name);
    EXPECT_EQ(other_kelvra_apps(root.path(), "app.kelvra.dayglass"), 2u);
    // A missing or unknown root counts none.
    EXPECT_EQ(other_kelvra_apps(root / "missing", "app.kelvra.dayglass"), 0u);
    EXPECT_EQ(other_kelvra_apps(std::nullopt, "app.kelvra.dayglass"), 0u);
}

}  // namespace
}  // namespace kelvra
