/*
 * Exercises prune_history, which deletes day files from the data folder's days directory once they
 * fall outside the retention period and stores the current date in the _lastSeenDate setting. The
 * fixture sets the fake clock to local noon on a chosen date, creates empty JSON day files, and
 * reads settings back as strings. A date step forward beyond a retention-dependent limit, or any
 * step back, starts a seven-day hold. The hold is kept in _pruneHoldFrom and logged, and during it
 * nothing is deleted. Other tests pin down which file names count as prunable and how
 * retention_days and get_date_setting read the settings' JSON values.
 */
#include "dayglass/prune.hpp"

#include "dayglass/settings_readers.hpp"
#include "support/host_test.hpp"

#include <fstream>

namespace dayglass {
namespace {

using testing::local_secs;

class Prune : public testing::HostTest {
protected:
    // local_secs defaults to 12:00, so each date is set to its local noon.
    void at(int y, int m, int d) { host->fake.fake_clock().set(local_secs(y, m, d)); }
    // The fixture creates only the data folder, so the days folder is made here first; the tests
    // look only at whether the file exists, not at its contents.
    void file(const std::string& name) {
        std::filesystem::create_directories(days());
        std::ofstream(days() / name) << "{}";
    }
    bool has(const std::string& name) const { return std::filesystem::exists(days() / name); }
    // nlohmann's get<std::string> throws when the stored value is not a string, so this suits only
    // the date settings.
    std::optional<std::string> setting(const std::string& key) const {
        const auto s = host->settings();
        const auto it = s.find(key);
        if (it == s.end()) return std::nullopt;
        return it->second.get<std::string>();
    }
};

// 2024-12-20 is 31+31+28 = 90 days before 2025-03-20 and is deleted, while 2024-12-21 (89 days
// back) stays. So a file survives only if its date is fewer than the retention number of days
// back.
TEST_F(Prune, FirstStartStoresTheDateAndPrunes) {
    at(2025, 3, 20);
    file("2024-12-20.json");  // older than 90 days
    file("2024-12-21.json");  // the 90th day back is kept
    prune_history(*host);
    EXPECT_EQ(setting("_lastSeenDate"), "2025-03-20");
    EXPECT_FALSE(has("2024-12-20.json"));
    EXPECT_TRUE(has("2024-12-21.json"));
    EXPECT_TRUE(host->logs().empty());
}

// clear_records resets the write counter, so zero writes shows that an unchanged date is not
// written again, yet pruning still runs.
TEST_F(Prune, SameDateWritesNothingAndPrunesAgain) {
    at(2025, 3, 20);
    prune_history(*host);
    host->clear_records();
    file("2020-01-01.json");
    prune_history(*host);
    EXPECT_EQ(host->settings_writes(), 0);
    EXPECT_FALSE(has("2020-01-01.json"));
}

// Going by these cases, the jump limit is the smaller of the clamped retention and 15: 90 allows
// 14 days, while 7 and 10 jump at 7 and 10. Retention 3 acts as 7, so a six-day step is no jump.
TEST_F(Prune, ForwardStepLimitsFollowTheRetention) {
    struct Case {
        std::uint64_t retention;
        int step;
        bool jump;
    };
    const Case cases[] = {{90, 1, false}, {90, 14, false}, {90, 15, true}, {7, 6, false},
                          {7, 7, true},   {10, 9, false},  {10, 10, true}, {3, 6, false}};
    for (const auto& c : cases) {
        // A fresh host per case keeps a hold written by an earlier case from affecting the next.
        host = std::make_unique<testing::FakeHost>(root / "data");
        host->put_setting("retentionDays", c.retention);
        host->put_setting("_lastSeenDate", "2025-03-01");
        at(2025, 3, 1 + c.step);
        prune_history(*host);
        EXPECT_EQ(setting("_pruneHoldFrom").has_value(), c.jump) << c.retention << " " << c.step;
        // _lastSeenDate moves to today even when the step counts as a jump.
        EXPECT_EQ(setting("_lastSeenDate"), format_date(*add_days(Date{std::chrono::year{2025}, std::chrono::March,
                                                                       std::chrono::day{1}},
                                                              c.step)));
    }
}

// The hold covers the dates 03-16 through 03-22. On 03-23 pruning resumes silently and
// _pruneHoldFrom is removed.
TEST_F(Prune, JumpHoldsForSevenDaysThenPrunes) {
    host->put_setting("_lastSeenDate", "2025-03-01");
    file("2020-01-01.json");
    at(2025, 3, 16);  // 15 days forward with retention 90
    prune_history(*host);
    EXPECT_EQ(host->logs(), (std::vector<std::string>{
                                "history: not pruning (date moved 15 days since last seen (2025-03-01); holding for 7 days)"}));
    EXPECT_EQ(setting("_pruneHoldFrom"), "2025-03-16");
    EXPECT_TRUE(has("2020-01-01.json"));

    // Records are cleared each day so the whole log can be compared to one message.
    for (int day = 17; day <= 22; ++day) {
        host->clear_records();
        at(2025, 3, day);
        prune_history(*host);
        EXPECT_EQ(host->logs(),
                  (std::vector<std::string>{"history: not pruning (on hold since 2025-03-16 after a date jump)"}))
            << day;
        EXPECT_TRUE(has("2020-01-01.json"));
    }
    host->clear_records();
    at(2025, 3, 23);
    prune_history(*host);
    EXPECT_TRUE(host->logs().empty());
    EXPECT_FALSE(setting("_pruneHoldFrom"));
    EXPECT_FALSE(has("2020-01-01.json"));
}

// A step back of a single day already counts as a jump and logs a negative day count.
TEST_F(Prune, StepBackStartsAHoldAndDateBeforeTheHoldMovesIt) {
    host->put_setting("_lastSeenDate", "2025-03-10");
    at(2025, 3, 9);
    prune_history(*host);
    EXPECT_EQ(host->logs().back(),
              "history: not pruning (date moved -1 days since last seen (2025-03-10); holding for 7 days)");
    EXPECT_EQ(setting("_pruneHoldFrom"), "2025-03-09");

    // Same last-seen date as today but before the hold: the hold moves to today.
    host->put_setting("_pruneHoldFrom", "2025-03-12");
    host->put_setting("_lastSeenDate", "2025-03-09");
    prune_history(*host);
    EXPECT_EQ(host->logs().back(), "history: not pruning (date went back before the hold (2025-03-12))");
    EXPECT_EQ(setting("_pruneHoldFrom"), "2025-03-09");
}

// Retention 3 is raised to 7. 2025-03-14, six days back, stays; 2025-03-13, seven days back, is
// deleted. Only exact lower-case YYYY-MM-DD.json regular files, and their corrupt copies with
// numeric suffixes, are pruned. Future dates and folders bearing day names also stay.
TEST_F(Prune, RetentionClampAndFileNameRules) {
    at(2025, 3, 20);
    host->put_setting("_lastSeenDate", "2025-03-20");
    for (const char* name : {"2025-03-14.json", "2025-03-13.json", "2025-04-01.json", "notes.txt", "2024-01-01.JSON",
                             "2024-01-01.json.tmp", "summary.json", "2024-1-01.json",
                             "2025-03-13.corrupt-1741800000.json", "2025-03-14.corrupt-1741900000.json",
                             "2025-03-13.corrupt-x.json", "2025-03-13.tmp-12-0"}) {
        file(name);
    }
    std::filesystem::create_directories(days() / "2020-01-01.json" / "inner");
    std::filesystem::create_directories(days() / "2020-01-02.json");  // an empty folder is not a file either
    host->put_setting("retentionDays", 3);  // acts as 7
    host->fake.fake_processes().put_process(12, "/usr/bin/dayglass");  // a running writer's temporary file stays
    prune_history(*host);
    EXPECT_TRUE(has("2025-03-14.json"));
    EXPECT_FALSE(has("2025-03-13.json"));
    EXPECT_FALSE(has("2025-03-13.corrupt-1741800000.json"));  // a kept-aside copy goes with its day
    EXPECT_TRUE(has("2025-03-14.corrupt-1741900000.json"));
    for (const char* kept : {"2025-04-01.json", "notes.txt", "2024-01-01.JSON", "2024-01-01.json.tmp", "summary.json",
                             "2024-1-01.json", "2025-03-13.corrupt-x.json", "2025-03-13.tmp-12-0", "2020-01-01.json",
                             "2020-01-02.json"}) {
        EXPECT_TRUE(has(kept)) << kept;
    }
}

// Pruning without a days folder neither fails nor creates the folder.
TEST_F(Prune, MissingDaysFolderIsQuiet) {
    at(2025, 3, 20);
    prune_history(*host);
    EXPECT_FALSE(std::filesystem::exists(days()));
}

// Only integers are accepted: they are clamped to 7..3650. Negative values, fractions, 30.0,
// strings, booleans, null and arrays fall back to 90. Dates must be valid YYYY-MM-DD strings, so
// 2025-02-29 is rejected and the leap day 2024-02-29 is accepted.
TEST_F(Prune, SettingReaders) {
    struct Case {
        nlohmann::json value;
        std::uint64_t retention;
    };
    const Case cases[] = {{0, 7},     {6, 7},        {7, 7},       {5000, 3650}, {3650, 3650},
                          {-5, 90},   {12.5, 90},    {"30", 90},   {true, 90},   {nullptr, 90},
                          {30.0, 90}, {nlohmann::json::array(), 90}};
    for (const auto& c : cases) {
        host->put_setting("retentionDays", c.value);
        EXPECT_EQ(retention_days(*host), c.retention) << c.value.dump();
    }
    host->put_setting("d", "2025-02-29");
    EXPECT_FALSE(get_date_setting(*host, "d"));
    host->put_setting("d", 20250301);
    EXPECT_FALSE(get_date_setting(*host, "d"));
    host->put_setting("d", "2024-02-29");
    EXPECT_EQ(get_date_setting(*host, "d"), (Date{std::chrono::year{2024}, std::chrono::February, std::chrono::day{29}}));
    EXPECT_FALSE(get_date_setting(*host, "missing"));
}

}  // namespace
}  // namespace dayglass
