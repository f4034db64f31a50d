/*
 * Converts calendar dates between their YYYY-MM-DD text and Date values, and moves dates by whole
 * days through std::chrono's sys_days arithmetic. A date is representable only when it is valid
 * and its year lies in 0 to 9999. Every date that parse_date or add_days returns therefore formats
 * back into exactly ten characters.
 */
#include "dayglass/dates.hpp"

#include <array>
#include <cstdio>

namespace dayglass {

using namespace std::chrono;

bool date_representable(const Date& date) {
    // ok() alone also admits years outside 0 to 9999, whose text would not be four digits; year
    // 10000, for example, would print as five.
    return date.ok() && static_cast<int>(date.year()) >= 0 && static_cast<int>(date.year()) <= 9999;
}

std::string format_date(const Date& date) {
    std::array<char, 32> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02u", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::optional<Date> parse_date(std::string_view text) {
    // Only the exact ten-character shape is accepted; a text with a one-digit month is nine
    // characters long and fails the size check.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const auto y = digits(0, 4);
    const auto m = digits(5, 2);
    const auto d = digits(8, 2);
    if (!y || !m || !d) return std::nullopt;
    // A month of 13, or day 31 in a 30-day month, still builds a Date, but its ok() is false, so
    // date_representable rejects it.
    const Date date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    if (!date_representable(date)) return std::nullopt;
    return date;
}

std::optional<Date> add_days(const Date& date, long long count) {
    if (!date.ok()) return std::nullopt;
    // Beyond any representable span; keeps the arithmetic below far from overflow.
    if (count > 10'000'000 || count < -10'000'000) return std::nullopt;
    const Date moved{sys_days{date} + days{count}};
    if (!date_representable(moved)) return std::nullopt;
    return moved;
}

long long days_between(const Date& later, const Date& earlier) {
    return (sys_days{later} - sys_days{earlier}).count();
}

}  // namespace dayglass
