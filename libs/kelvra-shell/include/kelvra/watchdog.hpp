// The main-thread hang watchdog as the run events start it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace webshell {
class AppHandle;
}

namespace kelvra {

// On the first call of the process (on the event-loop thread at Ready): records the main thread and the
// heartbeat, starts the "kelvra-watchdog" thread (which watches until the event loop has ended) and then
// arms the hang test. Later calls do nothing. Returns whether this call was the first.
bool start_watchdog_once(const webshell::AppHandle& app);

// Wall-clock Unix milliseconds; 0 before 1970.
std::uint64_t unix_now_ms();

// KELVRA_WATCHDOG_STATS as a period: an unsigned decimal number of seconds (one leading "+" allowed); none
// when absent, invalid or 0.
std::optional<std::chrono::seconds> watchdog_stats_period(const char* value);

// The watchdog's decisions from one tick to the next, apart from its thread, sleeps and probes.
class WatchdogSpell {
public:
    using Instant = std::chrono::steady_clock::time_point;

    WatchdogSpell(Instant now, std::optional<std::chrono::seconds> stats_period);

    // After a sleep: false when more than 15 s passed since the last tick (the spell start is forgotten and
    // no probe is made).
    bool tick(Instant now);
    // An answer after `answer`; gives the app.log lines it calls for.
    std::vector<std::string> answered(Instant now, std::chrono::milliseconds answer);
    // No answer; gives whether the hang is to be handled now (30 s without an answer, not yet handled).
    bool unanswered(Instant now);
    // Whole seconds since the spell began.
    std::uint64_t spell_seconds(Instant now) const;
    // The hang was handled and the process kept: no more handling until the next answer.
    void mark_reported() { reported_ = true; }
    // The statistics line when its period is over (then a new period begins), given the heartbeat's age.
    std::optional<std::string> statistics(Instant now, std::uint64_t heartbeat_age_ms);

private:
    Instant last_tick_;
    std::optional<Instant> spell_start_;
    bool reported_ = false;
    std::optional<Instant> last_slow_line_;
    std::uint64_t slowest_ms_ = 0;
    std::optional<std::chrono::seconds> stats_period_;
    Instant stats_start_;
};

}  // namespace kelvra
