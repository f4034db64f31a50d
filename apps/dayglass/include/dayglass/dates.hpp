// Local calendar dates as the day store and the pruning use them: text form "%Y-%m-%d", whole-day arithmetic.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dayglass {

using Date = std::chrono::year_month_day;

// Dates the program can name in a file: years 0000 to 9999, so every one has a four-digit year.
bool date_representable(const Date& date);

// "%Y-%m-%d", for example 2025-03-07.
std::string format_date(const Date& date);

// Reads the written form back: four-digit year, two-digit month and day, a real calendar date.
std::optional<Date> parse_date(std::string_view text);

// `date` moved by `days` (negative moves back); none when the result is not representable.
std::optional<Date> add_days(const Date& date, long long days);

// Whole calendar days from `earlier` to `later`, signed (later minus earlier).
long long days_between(const Date& later, const Date& earlier);

}  // namespace dayglass
