/*
 * Checks that `format_utc_secs` renders Unix seconds as "date time" UTC text ending in Z, and that
 * `unix_now_secs` follows the system clock. The cases cover the last second of a day and the next
 * day's start, a leap day, a century year that is not a leap year, and the step from four-digit to
 * five-digit years.
 */
#include "kelvra/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

TEST(FormatUtcSecs, GivesCivilDateAndTime) {
    const struct {
        std::uint64_t secs;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00Z"},
        {86'399, "1970-01-01 23:59:59Z"},
        {86'400, "1970-01-02 00:00:00Z"},
        {951'782'400, "2000-02-29 00:00:00Z"},
        {951'868'799, "2000-02-29 23:59:59Z"},
        {4'107'542'400, "2100-03-01 00:00:00Z"},  // 2100 is not a leap year
        {1'700'000'000, "2023-11-14 22:13:20Z"},
        {253'402'300'799, "9999-12-31 23:59:59Z"},
        {253'402'300'800, "10000-01-01 00:00:00Z"},
    };
    // Each failure prints the seconds value, so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(kelvra::format_utc_secs(c.secs), c.text) << c.secs;
}

// The largest 64-bit value must format without overflow; the year simply grows to twelve digits.
TEST(FormatUtcSecs, LargestValueStillGivesAWellFormedText) {
    const std::string text = kelvra::format_utc_secs(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(text, "584554051223-11-09 07:00:15Z");
}

TEST(UnixNowSecs, FollowsTheSystemClock) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::uint64_t now = kelvra::unix_now_secs();
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    // Two seconds of slack cover the time between the clock read here and the one inside
    // `unix_now_secs`.
    EXPECT_LE(now, static_cast<std::uint64_t>(before) + 2);
}

}  // namespace
