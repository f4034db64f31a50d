#include "platform/clock.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

namespace platform {

LocalTime local_time_at(std::uint64_t unix_secs) {
    // Re-read the time-zone rules when TZ changed (localtime_r alone keeps the first ones it loaded).
    tzset();
    const auto t = static_cast<time_t>(std::min<std::uint64_t>(unix_secs, std::numeric_limits<time_t>::max()));
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return {std::chrono::year{1970} / 1 / 1, 0};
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
};

}  // namespace

std::unique_ptr<Clock> make_linux_clock() { return std::make_unique<LinuxClock>(); }

}  // namespace platform
