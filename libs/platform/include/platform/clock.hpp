// Clock: the current time and the local calendar.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {

struct LocalTime {
    std::chrono::year_month_day date;
    std::uint32_t secs_since_midnight = 0;  // wall-clock seconds, 0..86399
    friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// The local date and time of day at `unix_secs`, under the time-zone rules in effect (TZ, /etc/localtime).
LocalTime local_time_at(std::uint64_t unix_secs);

class Clock {
public:
    virtual ~Clock() = default;

    // Whole seconds since 1970-01-01 00:00:00 UTC; 0 when the clock is earlier.
    virtual std::uint64_t unix_now_secs() = 0;

    LocalTime local_now() { return local_time_at(unix_now_secs()); }
    std::chrono::year_month_day local_date() { return local_now().date; }
};

std::unique_ptr<Clock> make_linux_clock();

}  // namespace platform
