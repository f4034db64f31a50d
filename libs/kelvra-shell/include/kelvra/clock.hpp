// Wall-clock helpers: Unix seconds now and the UTC time text used in crash and hang logs.
#pragma once

#include <cstdint>
#include <string>

namespace kelvra {

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 when the clock is set earlier than that.
std::uint64_t unix_now_secs();

// "YYYY-MM-DD hh:mm:ssZ" in UTC for Unix seconds (the year has at least four digits).
std::string format_utc_secs(std::uint64_t secs);

}  // namespace kelvra
