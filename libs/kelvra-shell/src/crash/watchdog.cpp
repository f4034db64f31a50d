#include "kelvra/watchdog.hpp"

#include "kelvra/clock.hpp"
#include "kelvra/crash.hpp"
#include "kelvra/crash/entry_text.hpp"
#include "kelvra/flags.hpp"
#include "kelvra/log.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/run_events.hpp"
#include "kelvra/test_triggers.hpp"
#include "kelvra/thread_name.hpp"
#include "stack.hpp"

#include "platform/clock.hpp"
#include "webshell/app.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

namespace kelvra {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTickPeriod = 5s;
constexpr auto kWakeSlack = 50ms;
constexpr auto kSleepGap = 15s;
constexpr auto kProbeLimit = 2000ms;
constexpr auto kSlowAnswer = 1000ms;
constexpr auto kSlowLineGap = 60s;
constexpr auto kHangLimit = 30s;
constexpr auto kStackLimit = 2s;

std::atomic<bool> watchdog_started{false};
std::atomic<std::uint64_t> heartbeat_stamp{0};

std::uint64_t whole_seconds(Clock::duration d) {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0));
}

// The probe: one job on the event loop that stamps the heartbeat and the moment it ran. It is asked at one
// wake-up of the watchdog and its answer read at the next, so that the watchdog wakes once per probe instead of
// also waiting for the answer. A job that has not run yet is not queued a second time; the next wake-up reads
// that one instead.
class Probe {
public:
    explicit Probe(webshell::AppHandle app) : app_(std::move(app)) {}

    // Queues the job unless the last one still waits. False when the event loop takes no more jobs.
    bool ask() {
        {
            std::lock_guard lock(state_->lock);
            if (state_->waiting) return true;
            state_->waiting = true;
            state_->ran_at.reset();
        }
        base::Status posted = app_.run_on_main_thread([state = state_] {
            heartbeat_stamp.store(unix_now_ms());
            std::lock_guard lock(state->lock);
            state->ran_at = Clock::now();
            state->waiting = false;
        });
        if (posted) return true;
        std::lock_guard lock(state_->lock);
        state_->waiting = false;  // nothing is pending
        return false;
    }

    // When the job asked last ran; none while it waits.
    std::optional<Clock::time_point> ran_at() const {
        std::lock_guard lock(state_->lock);
        return state_->ran_at;
    }

private:
    struct State {
        mutable std::mutex lock;
        bool waiting = false;
        std::optional<Clock::time_point> ran_at;
    };
    webshell::AppHandle app_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The main thread's frame lines, captured on "kelvra-watchdog-stack" within 2 s; the line in their place
// when they do not come; empty when the thread cannot be started.
std::string main_thread_stack(pid_t main_tid, Clock::time_point deadline) {
    auto promise = std::make_shared<std::promise<std::optional<std::vector<void*>>>>();
    std::future<std::optional<std::vector<void*>>> frames = promise->get_future();
    try {
        std::thread([promise, main_tid, deadline] {
            set_thread_name("kelvra-watchdog-stack");
            promise->set_value(detail::capture_thread_stack(main_tid, deadline));
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    if (frames.wait_until(deadline) != std::future_status::ready) return std::string(kStackNotAvailable);
    const std::optional<std::vector<void*>> addresses = frames.get();
    if (!addresses) return std::string(kStackNotAvailable);
    return frame_lines(*addresses);
}

// Writes the hang entry and ends the process, or keeps it in a crash loop.
void handle_hang(const webshell::AppHandle& app, pid_t main_tid, std::uint64_t hang_s) {
    const std::uint64_t now = unix_now_secs();
    const std::uint64_t now_ms = unix_now_ms();
    const std::uint64_t stamp = heartbeat_stamp.load();
    const std::uint64_t heartbeat_s = now_ms > stamp ? (now_ms - stamp) / 1000 : 0;
    const bool exiting = app_exiting.load();
    const bool loop = crash_loop_detected();
    std::string stack;
    std::string_view note;
    if (loop && !exiting) {
        stack = kStackKept;
        note = kNoteCrashLoop;
    } else {
        stack = main_thread_stack(main_tid, Clock::now() + kStackLimit);
        note = exiting ? kNoteExiting : kNoteRestarting;
    }
    const std::string version = published_version();
    append_log_rotating("hang.log", hang_entry({now, version}, hang_s, heartbeat_s, note, stack));
    app_log(app, "watchdog: main thread not responding for " + std::to_string(hang_s) + " s; " + std::string(note));
    if (loop && !exiting) return;
    // What the application holds in memory is saved before the replacement starts and reads it.
    save_before_forced_end(app);
    if (!loop && !exiting) relaunch_hidden();
    terminate_self();
}

// Runs until the event loop has ended: from then on there is no main thread to watch, and the process is
// ending on its own. Wake-ups fall on the multiples of 5 s of the steady clock, so they meet the tracker's
// (every 10 s) and may come a little late, when the system wakes anyway. Each reads the answer to the probe
// asked at the previous one: an answer within 2 s of that moment counts as answered, anything else as
// unanswered at 2 s, as if the watchdog had waited for it.
void watchdog_loop(const webshell::AppHandle& app, pid_t main_tid, std::optional<std::chrono::seconds> stats_period) {
    set_thread_name("kelvra-watchdog");
    platform::allow_late_wakeups(kWakeSlack);
    Probe probe(app);
    WatchdogSpell spell(Clock::now(), stats_period);
    platform::TickGrid grid(kTickPeriod, Clock::now().time_since_epoch());
    std::optional<Clock::time_point> asked;  // the wake-up at which the probe read next was asked
    for (;;) {
        platform::sleep_until_steady(grid.next(Clock::now().time_since_epoch()));
        const Clock::time_point woke = Clock::now();
        if (spell.tick(woke) && asked) {
            const std::optional<Clock::time_point> ran = probe.ran_at();
            if (ran && *ran - *asked <= kProbeLimit) {
                const auto answer = std::max(*ran - *asked, Clock::duration::zero());
                const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(answer);
                for (const std::string& line : spell.answered(*asked + answer, millis)) app_log(app, line);
            } else if (const Clock::time_point limit = *asked + kProbeLimit; spell.unanswered(limit)) {
                handle_hang(app, main_tid, spell.spell_seconds(limit));
                spell.mark_reported();
            }
            const std::uint64_t now_ms = unix_now_ms();
            const std::uint64_t stamp = heartbeat_stamp.load();
            if (std::optional<std::string> line = spell.statistics(Clock::now(), now_ms > stamp ? now_ms - stamp : 0)) {
                app_log(app, *line);
            }
        }
        if (!probe.ask()) return;
        asked = woke;
    }
}

}  // namespace

std::uint64_t unix_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(millis, 0));
}

std::optional<std::chrono::seconds> watchdog_stats_period(const char* value) {
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t secs = 0;
    const auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (text.empty() || err != std::errc{} || ptr != text.data() + text.size() || secs == 0) return std::nullopt;
    // Periods beyond what the duration holds are as good as none.
    if (secs > static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 1000)) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

WatchdogSpell::WatchdogSpell(Instant now, std::optional<std::chrono::seconds> stats_period)
    : last_tick_(now), stats_period_(stats_period), stats_start_(now) {}

bool WatchdogSpell::tick(Instant now) {
    const auto gap = now - last_tick_;
    last_tick_ = now;
    if (gap > kSleepGap) {
        spell_start_.reset();
        return false;
    }
    return true;
}

std::vector<std::string> WatchdogSpell::answered(Instant now, std::chrono::milliseconds answer) {
    std::vector<std::string> lines;
    const auto t = static_cast<std::uint64_t>(std::max<std::int64_t>(answer.count(), 0));
    slowest_ms_ = std::max(slowest_ms_, t);
    if (answer >= kSlowAnswer && (!last_slow_line_ || now - *last_slow_line_ > kSlowLineGap)) {
        lines.push_back("watchdog: main thread answered after " + std::to_string(t) + " ms");
        last_slow_line_ = now;
    }
    if (spell_start_) {
        lines.push_back("watchdog: main thread answers again after " + std::to_string(spell_seconds(now)) + " s");
    }
    spell_start_.reset();
    reported_ = false;
    return lines;
}

bool WatchdogSpell::unanswered(Instant now) {
    if (!spell_start_) spell_start_ = now;
    return !reported_ && now - *spell_start_ >= kHangLimit;
}

std::uint64_t WatchdogSpell::spell_seconds(Instant now) const {
    return spell_start_ ? whole_seconds(now - *spell_start_) : 0;
}

std::optional<std::string> WatchdogSpell::statistics(Instant now, std::uint64_t heartbeat_age_ms) {
    if (!stats_period_ || now - stats_start_ < *stats_period_) return std::nullopt;
    std::string line = "watchdog: slowest main-thread answer " + std::to_string(slowest_ms_) + " ms in the last " +
                       std::to_string(stats_period_->count()) + " s (heartbeat " + std::to_string(heartbeat_age_ms) +
                       " ms ago)";
    slowest_ms_ = 0;
    stats_start_ = now;
    return line;
}

bool start_watchdog_once(const webshell::AppHandle& app) {
    if (watchdog_started.exchange(true)) return false;
    // The probe is a job on the event loop; when the loop takes none, there is nothing to watch with.
    if (!app.run_on_main_thread([] {})) {
        app_log(app, "watchdog: no probe window, not watching");
        return true;
    }
    const pid_t main_tid = gettid();
    heartbeat_stamp.store(unix_now_ms());
    const std::optional<std::chrono::seconds> stats = watchdog_stats_period(std::getenv("KELVRA_WATCHDOG_STATS"));
    detail::prepare_thread_stack_capture();
    try {
        std::thread([app, main_tid, stats] { watchdog_loop(app, main_tid, stats); }).detach();
    } catch (const std::system_error&) {
    }
    arm_test_hang(app);
    return true;
}

}  // namespace kelvra
