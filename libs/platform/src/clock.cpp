#include "platform/clock.hpp"

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace platform {

LocalTime local_time_at(std::uint64_t unix_secs) {
    const auto t = static_cast<time_t>(std::min<std::uint64_t>(unix_secs, std::numeric_limits<time_t>::max()));
    struct tm tm {};
    {
        // The C library orders its time-zone state with a lock of its own, which race checkers cannot see;
        // this one makes the order visible (the tracker and the commands ask at the same moments).
        static std::mutex zone_lock;
        std::lock_guard lock(zone_lock);
        // Re-read the time-zone rules when TZ changed (localtime_r alone keeps the first ones it loaded).
        tzset();
        if (localtime_r(&t, &tm) == nullptr) return {std::chrono::year{1970} / 1 / 1, 0};
    }
    LocalTime out;
    out.date = std::chrono::year{tm.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
               std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
    // A leap second (tm_sec 60) stays within the day.
    out.secs_since_midnight =
        static_cast<std::uint32_t>(std::min(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 86399));
    return out;
}

namespace {

class LinuxClock final : public Clock {
public:
    std::uint64_t unix_now_secs() override {
        struct timespec ts {};
        if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
        return static_cast<std::uint64_t>(ts.tv_sec);
    }
    std::chrono::nanoseconds steady_now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    void sleep_until(std::chrono::nanoseconds deadline) override { sleep_until_steady(deadline); }
};

}  // namespace

std::unique_ptr<Clock> make_linux_clock() { return std::make_unique<LinuxClock>(); }

TickGrid::TickGrid(std::chrono::nanoseconds period, std::chrono::nanoseconds now)
    : period_(period), last_(now - now % period) {}

std::chrono::nanoseconds TickGrid::next(std::chrono::nanoseconds now) {
    last_ += period_;
    if (now - last_ > period_) last_ = now - now % period_;
    return last_;
}

// libstdc++'s steady_clock is CLOCK_MONOTONIC.
void sleep_until_steady(std::chrono::nanoseconds deadline) {
    if (deadline.count() < 0) return;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(deadline.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline.count() % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void allow_late_wakeups(std::chrono::nanoseconds slack) {
    (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(std::max<std::int64_t>(slack.count(), 1)), 0, 0, 0);
}

}  // namespace platform
