// Clock: the current time, the local calendar, and waiting on the steady clock.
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

    // Time on a clock that never jumps (not set by the user or NTP), from an arbitrary fixed start: the same
    // clock as std::chrono::steady_clock.
    virtual std::chrono::nanoseconds steady_now() = 0;
    // Returns once steady_now() has reached `deadline`; at once when it already has.
    virtual void sleep_until(std::chrono::nanoseconds deadline) = 0;

    LocalTime local_now() { return local_time_at(unix_now_secs()); }
    std::chrono::year_month_day local_date() { return local_now().date; }
};

std::unique_ptr<Clock> make_linux_clock();

// The moments of a periodic wake-up: the multiples of its period on the steady clock, so that wake-ups of
// different periods meet (those of 2 s and 5 s every 10 s) and none drifts by the time the work takes.
class TickGrid {
public:
    TickGrid(std::chrono::nanoseconds period, std::chrono::nanoseconds now);

    // The next moment to wake at, one period after the last one given. When that is more than a period ago
    // (the machine slept, or the process was stopped), the moments missed are skipped, not made up: the latest
    // multiple of the period that has passed is given, and the grid goes on from there.
    std::chrono::nanoseconds next(std::chrono::nanoseconds now);

private:
    std::chrono::nanoseconds period_;
    std::chrono::nanoseconds last_;
};

// Sleeps the calling thread until std::chrono::steady_clock reaches `deadline` (as its time since epoch).
void sleep_until_steady(std::chrono::nanoseconds deadline);

// Lets the calling thread's timed sleeps end up to `slack` late, so that the system can serve them together
// with other wake-ups instead of waking the processor for each.
void allow_late_wakeups(std::chrono::nanoseconds slack);

}  // namespace platform
