#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <vector>

#include "platform/clock.hpp"
#include "platform/testing/fake_system.hpp"

namespace {

using namespace std::chrono;

// Sets TZ for one test and restores the previous value.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
    }
    ~TimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

struct Case {
    const char* what;
    std::uint64_t unix_secs;
    year_month_day date;
    std::uint32_t secs;
};

void expect_local(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto got = platform::local_time_at(c.unix_secs);
        EXPECT_EQ(got.date, c.date) << c.what;
        EXPECT_EQ(got.secs_since_midnight, c.secs) << c.what;
    }
}

TEST(LocalTime, BerlinAcrossDaylightSavingChangesAndMidnight) {
    TimeZone tz("Europe/Berlin");
    expect_local({
        {"winter 00:00:00", 1704063600, 2024y / 1 / 1, 0},
        {"last second of 2023", 1704063599, 2023y / 12 / 31, 86399},
        {"spring forward: 01:59:59 CET", 1711846799, 2024y / 3 / 31, 1 * 3600 + 59 * 60 + 59},
        {"spring forward: next second is 03:00 CEST", 1711846800, 2024y / 3 / 31, 3 * 3600},
        {"spring day ends after 23 hours", 1711922399, 2024y / 3 / 31, 86399},
        {"spring day's next second is the next date", 1711922400, 2024y / 4 / 1, 0},
        {"fall back: 02:59:59 CEST", 1729990799, 2024y / 10 / 27, 2 * 3600 + 59 * 60 + 59},
        {"fall back: next second is 02:00 CET again", 1729990800, 2024y / 10 / 27, 2 * 3600},
        {"fall back day ends after 25 hours", 1730069999, 2024y / 10 / 27, 86399},
        {"leap day", 1709161200, 2024y / 2 / 29, 0},
    });
}

TEST(LocalTime, OtherZonesAndTheEpoch) {
    {
        TimeZone tz("UTC");
        expect_local({{"epoch", 0, 1970y / 1 / 1, 0}, {"2000-02-29 23:59:59", 951868799, 2000y / 2 / 29, 86399}});
    }
    {
        TimeZone tz("Pacific/Kiritimati");  // UTC+14: a day ahead of UTC for most hours
        expect_local({{"UTC noon is 02:00 next day", 1704110400, 2024y / 1 / 2, 2 * 3600}});
    }
    {
        TimeZone tz("America/St_Johns");  // half-hour offset, UTC-3:30 in winter
        expect_local({{"UTC 03:29:59 is 23:59:59 previous day", 1704079799, 2023y / 12 / 31, 86399}});
    }
}

TEST(LinuxClock, AgreesWithTheSystemClock) {
    auto clock = platform::make_linux_clock();
    const auto before = static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    const auto now = clock->unix_now_secs();
    const auto after = static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(FakeClock, StandsStillUntilMovedAndKeepsTheRealZoneRules) {
    TimeZone tz("Europe/Berlin");
    platform::testing::FakeClock clock(1711846799);  // 2024-03-31 01:59:59 CET
    EXPECT_EQ(clock.local_now(), (platform::LocalTime{2024y / 3 / 31, 7199}));
    clock.advance(1);
    EXPECT_EQ(clock.local_now(), (platform::LocalTime{2024y / 3 / 31, 3 * 3600}));
    clock.set(1711922399);
    EXPECT_EQ(clock.local_date(), 2024y / 3 / 31);
    clock.advance(1);
    EXPECT_EQ(clock.local_date(), 2024y / 4 / 1);
    clock.advance(-48 * 3600LL);  // the clock jumps back 48 hours, across the 23-hour day: 23:00 on the 29th
    EXPECT_EQ(clock.local_now(), (platform::LocalTime{2024y / 3 / 29, 23 * 3600}));
    clock.advance(-static_cast<std::int64_t>(clock.unix_now_secs()) - 5);
    EXPECT_EQ(clock.unix_now_secs(), 0U);
}

TEST(LinuxClock, SleepsUntilAMomentOfTheSteadyClock) {
    auto clock = platform::make_linux_clock();
    const nanoseconds start = clock->steady_now();
    EXPECT_LE(start, steady_clock::now().time_since_epoch());
    clock->sleep_until(start + 20ms);
    EXPECT_GE(clock->steady_now(), start + 20ms);
    clock->sleep_until(start);  // passed: returns at once
}

// Moments of a 2 s grid as the wakes of a loop that reads the clock a little late each time.
TEST(TickGrid, WakesOnMultiplesOfThePeriodAndSkipsWhatASleepMissed) {
    platform::TickGrid grid(2s, 7s + 300ms);
    EXPECT_EQ(grid.next(7s + 310ms), 8s);
    EXPECT_EQ(grid.next(8s + 900ms), 10s) << "work and late wakes do not move the grid";
    EXPECT_EQ(grid.next(12s + 500ms), 12s) << "a moment just passed is still taken, at once";
    EXPECT_EQ(grid.next(12s + 600ms), 14s);
    EXPECT_EQ(grid.next(3600s + 1s), 3600s) << "an hour asleep: one wake at once, none made up";
    EXPECT_EQ(grid.next(3600s + 2ms), 3602s);
    platform::TickGrid five(5s, 7s + 300ms);
    EXPECT_EQ(five.next(7s + 310ms), 10s) << "the 2 s and 5 s grids meet every 10 s";
}

TEST(FakeClock, SleepsMoveBothClocksToTheirEndAndALittleBeyond) {
    platform::testing::FakeClock clock(1'700'000'000);
    const nanoseconds start = clock.steady_now();
    clock.sleep_until(start + 1500ms);
    EXPECT_EQ(clock.steady_now(), start + 1500ms);
    EXPECT_EQ(clock.unix_now_secs(), 1'700'000'001U);
    clock.set_wake_delay(20ms);
    clock.sleep_until(start + 1000ms);
    EXPECT_EQ(clock.steady_now(), start + 1520ms) << "a moment passed: only the wake delay";
    clock.set(1'600'000'000);
    EXPECT_EQ(clock.steady_now(), start + 1520ms) << "setting the wall clock leaves the steady clock";
    EXPECT_EQ(clock.sleeps(), 2U);
}

}  // namespace
