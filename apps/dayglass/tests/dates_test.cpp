/*
 * Checks the date helpers: the strict YYYY-MM-DD text form in both directions, and whole-day
 * arithmetic across a leap day and a year end, including refusal to step past year 9999 or before
 * year 0.
 */
#include "dayglass/dates.hpp"

#include <gtest/gtest.h>

namespace dayglass {
namespace {

using namespace std::chrono;

TEST(Dates, TextFormRoundTrips) {
    const Date d{year{2025}, March, day{7}};
    EXPECT_EQ(format_date(d), "2025-03-07");
    EXPECT_EQ(parse_date("2025-03-07"), d);
    // Each text breaks one rule: a one-digit month, a day the month lacks, month 13, a two-digit
    // year, a trailing space, another separator, or no text at all.
    for (const char* bad : {"2025-3-07", "2025-02-30", "2025-13-01", "25-03-07", "2025-03-07 ", "2025/03/07", ""}) {
        EXPECT_FALSE(parse_date(bad)) << bad;
    }
}

TEST(Dates, WholeDayArithmetic) {
    const Date leap{year{2024}, February, day{28}};
    EXPECT_EQ(add_days(leap, 1), (Date{year{2024}, February, day{29}}));
    EXPECT_EQ(add_days(leap, 2), (Date{year{2024}, March, day{1}}));
    EXPECT_EQ(days_between(Date{year{2025}, January, day{1}}, Date{year{2024}, December, day{31}}), 1);
    EXPECT_EQ(days_between(Date{year{2024}, December, day{31}}, Date{year{2025}, January, day{1}}), -1);
    EXPECT_FALSE(add_days(Date{year{9999}, December, day{31}}, 1));
    EXPECT_FALSE(add_days(Date{year{0}, January, day{1}}, -1));
}

}  // namespace
}  // namespace dayglass
