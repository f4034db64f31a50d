/*
 * Reads the current Unix time in whole seconds and formats a seconds count as a UTC date and time,
 * without using the C library's time conversions.
 */
#include "kelvra/clock.hpp"

#include <chrono>
#include <cstdio>

namespace kelvra {

std::uint64_t unix_now_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before the epoch reads as 0.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// For example, 0 gives "1970-01-01 00:00:00Z": z=719468, era=4, doe=135080, yoe=369, doy=306,
// mp=10, month 1, year 1970.
std::string format_utc_secs(std::uint64_t secs) {
    // Civil date from a day count (day 0 = 1970-01-01), proleptic Gregorian calendar, eras of 146097 days.
    // Every intermediate fits in 64 bits for the whole u64 range of seconds.
    const std::uint64_t days = secs / 86400;
    const std::uint64_t sod = secs % 86400;
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;                                   // [0, 146096]
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
    const std::uint64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;                       // [1, 31]
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;                        // [1, 12]
    // Years are counted from March, so January and February belong to the next calendar year.
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02llu %02llu:%02llu:%02lluZ",
                                static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                                static_cast<unsigned long long>(day), static_cast<unsigned long long>(sod / 3600),
                                static_cast<unsigned long long>(sod % 3600 / 60),
                                static_cast<unsigned long long>(sod % 60));
    // If formatting fails, the result is an empty string.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace kelvra
