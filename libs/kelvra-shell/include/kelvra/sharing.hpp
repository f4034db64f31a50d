// The sharing status record kept in the shell state: what bandwidth sharing is doing right now, the figures
// of the daily report, the crash hold-back, and the bookkeeping that turns every state change into counters
// and, once a change has lasted a minute, into one "sharing_state_changed" event. Its locks are taken one at a
// time; the only nesting is the hold-back lock around the report lock during the controller's hold-back wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvra {

class SharingClient;

// The six states, stored and shown as they stand. An empty state text means off.
namespace sharing_states {
inline constexpr std::string_view off = "off";
inline constexpr std::string_view starting = "starting";
inline constexpr std::string_view delegated = "delegated";
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view sharing = "sharing";
inline constexpr std::string_view error = "error";
}  // namespace sharing_states

// The time sources of sharing: the monotonic clock of its waits and state changes, the wall clock whose
// nanoseconds jitter the retry waits, and the sleep of its waits. Tests replace it with a clock they drive.
class SharingClock {
public:
    virtual ~SharingClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Time since the Unix epoch on the wall clock; negative before 1970.
    virtual std::chrono::nanoseconds since_epoch() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

std::shared_ptr<SharingClock> system_sharing_clock();

struct SharingStatus {
    std::optional<std::string> detail;
    std::optional<std::string> owner;
    std::optional<std::string> device_id;
    std::optional<std::string> native_version;
    std::string state;  // empty means off
    bool running = false;
};

// A state change waiting to be reported to analytics.
struct PendingChange {
    std::optional<std::int64_t> sdk_status_code;
    std::optional<std::string> detail;
    std::optional<std::string> owner;
    std::chrono::steady_clock::time_point since;
};

struct SharingReport {
    std::optional<PendingChange> pending;
    std::string to;
    std::string last_reported;  // empty means off
    std::uint64_t changes = 0;  // state changes since the last report
};

struct Sharing {
    mutable std::mutex status_lock;
    SharingStatus status;
    std::mutex report_lock;
    SharingReport report;
    std::mutex client_lock;
    std::shared_ptr<SharingClient> client;  // the SDK client of the current owner cycle
    std::atomic<std::uint64_t> generation{0};
    std::mutex hold_back_lock;
    std::optional<std::chrono::seconds> crash_hold_back;
    std::atomic<std::uint64_t> sharing_seconds{0};
    mutable std::mutex status_code_lock;
    std::optional<std::int64_t> status_code;
    std::atomic<std::uint64_t> changes{0};
    std::atomic<std::uint64_t> flaps{0};
    std::atomic<std::uint64_t> handovers{0};
    std::atomic<bool> wake{false};
    std::atomic<bool> listener_registered{false};
    // Serialises the controller's writes of the owner record (for its generation only) with a stop's removal.
    std::mutex owner_record_lock;
    // Shutdowns of earlier clients still under way (shared with the stop threads, which may outlive a stop);
    // a new owner cycle waits for them before it brings the library's service up, so that a late stop never
    // ends the new cycle's service.
    std::shared_ptr<std::atomic<std::uint32_t>> stops_under_way = std::make_shared<std::atomic<std::uint32_t>>(0);
    // Replaced only before any thread uses the record (tests).
    std::shared_ptr<SharingClock> clock = system_sharing_clock();

    void set_crash_hold_back(std::chrono::seconds duration) {
        std::lock_guard lock(hold_back_lock);
        crash_hold_back = duration;
    }
    std::optional<std::int64_t> last_status_code() const {
        std::lock_guard lock(status_code_lock);
        return status_code;
    }
    void set_status_code(std::optional<std::int64_t> code) {
        std::lock_guard lock(status_code_lock);
        status_code = code;
    }
};

// What the info command and the daily report read: a copy of the status (state "off" for empty) and whether
// the build carries a sharing API key.
struct SharingSnapshot {
    SharingStatus status;
    bool integrated = false;
};
SharingSnapshot sharing_snapshot(const Sharing& record);

// The API key the application handed to early start; none when it was never set or is blank (the key is
// returned untrimmed otherwise).
std::optional<std::string> builtin_api_key();
// The product slug kept with the key; none before early start.
std::optional<std::string> builtin_api_key_slug();

// The state text (empty = off).
std::string current_sharing_state(const Sharing& record);

// Sets state and detail (owner cleared); a change of state does the transition bookkeeping.
void set_sharing_state(Sharing& record, std::string_view state, const std::optional<std::string>& detail);
// The same for a controller of `generation`: nothing when that generation has ended, checked under the status
// lock so that a stop's "off" is never overwritten by a controller that was still finishing a step. Whether
// the state was set.
bool set_sharing_state_for(Sharing& record, std::uint64_t generation, std::string_view state,
                           const std::optional<std::string>& detail);
// Delegated to `owner` (none without a live record), running, no detail; for a controller of `generation`.
bool set_delegated_for(Sharing& record, std::uint64_t generation, const std::optional<std::string>& owner);

// The bookkeeping of one state change (no lock held on entry): the "is_sharing_owner" super property, the
// counters and the pending report.
void note_sharing_transition(Sharing& record, std::string_view old_state, std::string_view new_state,
                             const std::optional<std::string>& detail, const std::optional<std::string>& owner,
                             std::optional<std::int64_t> status_code);

// Reports the pending change once it has lasted 60 s and leads to neither off nor starting. Gives the
// properties of the "sharing_state_changed" event it tracked, none when nothing was due.
std::optional<nlohmann::json> report_sharing_state(Sharing& record);

}  // namespace kelvra
