/*
 * Drives WatchdogSpell with made-up instants to check when a silent main thread counts as a hang,
 * what is logged when it answers, and the periodic statistics line. tick is called for each probe
 * and reports whether one is sent. unanswered, answered and statistics are then asked at the same
 * instant. mark_reported keeps a handled spell from being handled again.
 */
#include "kelvra/watchdog.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kelvra::WatchdogSpell;
using Lines = std::vector<std::string>;

// Every instant is an offset from this default value, so no real clock is read.
const WatchdogSpell::Instant kStart{};

// Ticks every 5 s from `from` until `to`, without an answer; gives whether any tick called for handling.
bool silent_until(WatchdogSpell& spell, std::chrono::seconds from, std::chrono::seconds to) {
    bool hang = false;
    for (auto at = from; at <= to; at += 5s) {
        EXPECT_TRUE(spell.tick(kStart + at));
        // unanswered stands before ||, so it is asked at every tick even after a hang was seen.
        hang = spell.unanswered(kStart + at) || hang;
    }
    return hang;
}

TEST(WatchdogSpell, ShortBlockIsOnlyLoggedWhenTheMainThreadAnswersAgain) {
    WatchdogSpell spell(kStart, std::nullopt);
    EXPECT_FALSE(silent_until(spell, 5s, 25s));  // first unanswered probe at 5 s, 20 s before the answer
    ASSERT_TRUE(spell.tick(kStart + 30s));
    EXPECT_EQ(spell.answered(kStart + 30s, 3ms), Lines{"watchdog: main thread answers again after 25 s"});
    ASSERT_TRUE(spell.tick(kStart + 35s));
    EXPECT_EQ(spell.answered(kStart + 35s, 3ms), Lines{});
}

TEST(WatchdogSpell, HangIsHandledOnceAfterThirtySeconds) {
    WatchdogSpell spell(kStart, std::nullopt);
    // The spell starts at the first silent probe, at 5 s. At 30 s it has lasted 25 s; at 35 s it
    // reaches the 30 s that make it a hang.
    EXPECT_FALSE(silent_until(spell, 5s, 30s));
    ASSERT_TRUE(spell.tick(kStart + 35s));
    EXPECT_TRUE(spell.unanswered(kStart + 35s));
    EXPECT_EQ(spell.spell_seconds(kStart + 35s), 30U);
    spell.mark_reported();  // kept in a crash loop
    EXPECT_FALSE(silent_until(spell, 40s, 120s));
    ASSERT_TRUE(spell.tick(kStart + 125s));
    EXPECT_EQ(spell.answered(kStart + 125s, 1ms), Lines{"watchdog: main thread answers again after 120 s"});
    // After the answer a new spell starts at 130 s, so it is handled again at 160 s, 30 s later.
    EXPECT_FALSE(silent_until(spell, 130s, 155s));
    EXPECT_TRUE(silent_until(spell, 160s, 160s)) << "a new spell is handled again";
}

TEST(WatchdogSpell, SleepForgetsTheSpell) {
    WatchdogSpell spell(kStart, std::nullopt);
    EXPECT_FALSE(silent_until(spell, 5s, 25s));
    // The 3600 s gap since the last tick counts as sleep: no probe is sent and the spell so far is
    // dropped.
    EXPECT_FALSE(spell.tick(kStart + 3625s)) << "an hour asleep: no probe";
    EXPECT_FALSE(silent_until(spell, 3630s, 3655s)) << "the spell counts anew from the first probe after";
    EXPECT_TRUE(silent_until(spell, 3660s, 3660s));
}

TEST(WatchdogSpell, SlowAnswersAreLoggedAtMostOnceAMinute) {
    WatchdogSpell spell(kStart, std::nullopt);
    EXPECT_EQ(spell.answered(kStart + 5s, 1500ms), Lines{"watchdog: main thread answered after 1500 ms"});
    EXPECT_EQ(spell.answered(kStart + 35s, 1800ms), Lines{});
    // More than a minute has passed since the last logged answer, but 999 ms is below the 1000 ms
    // that are logged.
    EXPECT_EQ(spell.answered(kStart + 66s, 999ms), Lines{});
    EXPECT_EQ(spell.answered(kStart + 70s, 1000ms), Lines{"watchdog: main thread answered after 1000 ms"});
}

TEST(WatchdogSpell, StatisticsOncePerPeriod) {
    WatchdogSpell spell(kStart, 60s);
    (void)spell.answered(kStart + 5s, 12ms);
    (void)spell.answered(kStart + 10s, 40ms);
    EXPECT_EQ(spell.statistics(kStart + 55s, 7), std::nullopt);
    EXPECT_EQ(spell.statistics(kStart + 60s, 7),
              "watchdog: slowest main-thread answer 40 ms in the last 60 s (heartbeat 7 ms ago)");
    EXPECT_EQ(spell.statistics(kStart + 65s, 7), std::nullopt);
    // The slowest answer is reset with each line; nothing was answered in the second period, so it
    // reports 0 ms.
    EXPECT_EQ(spell.statistics(kStart + 120s, 0),
              "watchdog: slowest main-thread answer 0 ms in the last 60 s (heartbeat 0 ms ago)");
    WatchdogSpell quiet(kStart, std::nullopt);
    EXPECT_EQ(quiet.statistics(kStart + 3600s, 0), std::nullopt);
}

TEST(WatchdogSpell, StatisticsSwitch) {
    EXPECT_EQ(kelvra::watchdog_stats_period("60"), 60s);
    EXPECT_EQ(kelvra::watchdog_stats_period("+60"), 60s);
    for (const char* none : {"0", "abc", "", "+", "-5", "6 0", "99999999999999999999"}) {
        EXPECT_EQ(kelvra::watchdog_stats_period(none), std::nullopt) << none;
    }
    EXPECT_EQ(kelvra::watchdog_stats_period(nullptr), std::nullopt);
}

}  // namespace
