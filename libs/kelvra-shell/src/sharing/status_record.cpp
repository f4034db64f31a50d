/*
 * Holds the sharing state behind status_lock and lets callers carrying a generation number change
 * it only while that generation is still current. Each real change of state goes to
 * note_sharing_transition, which updates counters and keeps one pending change per report.
 * report_sharing_state later turns that pending change into a "sharing_state_changed" analytics
 * event, once the new state has held for a minute and is neither off nor starting. An empty state
 * string is read as off throughout. The file also supplies the process-wide clock and the built-in
 * API key lookup.
 */
#include "kelvra/sharing.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/early_start.hpp"
#include "white_space.hpp"

#include <thread>
#include <utility>

namespace kelvra {

namespace {

// Steady time is used to measure intervals, wall time gives nanoseconds since the epoch, and sleep
// blocks the calling thread.
class SystemSharingClock final : public SharingClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::chrono::nanoseconds since_epoch() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
    }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Every comparison and stored old state goes through this, so an empty state and "off" are treated
// as the same state.
std::string_view or_off(std::string_view state) { return state.empty() ? sharing_states::off : state; }

nlohmann::json optional_json(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    // Each pass steps over one lead byte, then over any bytes of the form 10xxxxxx. For "é" (C3
    // A9) with count 1, end moves to 1 and then past A9 to 2.
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

}  // namespace

std::shared_ptr<SharingClock> system_sharing_clock() {
    // Created once on first call; every caller then shares the same clock object.
    static const auto clock = std::make_shared<SystemSharingClock>();
    return clock;
}

SharingSnapshot sharing_snapshot(const Sharing& record) {
    SharingSnapshot snapshot;
    {
        std::lock_guard lock(record.status_lock);
        snapshot.status = record.status;
    }
    snapshot.status.state = std::string(or_off(snapshot.status.state));
    snapshot.integrated = builtin_api_key().has_value();
    return snapshot;
}

std::optional<std::string> builtin_api_key() {
    const auto identity = app_identity();
    // A key that is_blank rejects counts as no key, which turns sharing off in start_sharing and
    // sets integrated to false in snapshots.
    if (!identity || detail::is_blank(identity->sdk_api_key)) return std::nullopt;
    return identity->sdk_api_key;
}

std::optional<std::string> builtin_api_key_slug() {
    const auto identity = app_identity();
    // The slug is returned whenever an identity exists, even when its API key is blank.
    if (!identity) return std::nullopt;
    return identity->slug;
}

// Returns the stored text without normalising, so it may be empty where sharing_snapshot would say
// off.
std::string current_sharing_state(const Sharing& record) {
    std::lock_guard lock(record.status_lock);
    return record.status.state;
}

namespace {

bool set_state(Sharing& record, std::optional<std::uint64_t> generation, std::string_view state,
               const std::optional<std::string>& detail) {
    std::string old_state;
    {
        std::lock_guard lock(record.status_lock);
        // The generation is compared under the same lock as the write. A caller whose generation
        // has since been raised changes nothing and gets false.
        if (generation && record.generation.load() != *generation) return false;
        old_state = or_off(record.status.state);
        record.status.state = std::string(state);
        record.status.detail = detail;
        record.status.running = state != sharing_states::off;
        // The owner belongs only to the delegated state, so every other state clears it.
        record.status.owner.reset();
    }
    // Setting "off" over an empty state compares equal after or_off, so a no-op change is neither
    // counted nor reported.
    if (or_off(state) == old_state) return true;
    note_sharing_transition(record, old_state, state, detail, std::nullopt, record.last_status_code());
    return true;
}

}  // namespace

void set_sharing_state(Sharing& record, std::string_view state, const std::optional<std::string>& detail) {
    set_state(record, std::nullopt, state, detail);
}

bool set_sharing_state_for(Sharing& record, std::uint64_t generation, std::string_view state,
                           const std::optional<std::string>& detail) {
    return set_state(record, generation, state, detail);
}

// Unlike set_state, the generation is always checked here.
bool set_delegated_for(Sharing& record, std::uint64_t generation, const std::optional<std::string>& owner) {
    std::string old_state;
    {
        std::lock_guard lock(record.status_lock);
        if (record.generation.load() != generation) return false;
        old_state = or_off(record.status.state);
        record.status.state = std::string(sharing_states::delegated);
        record.status.detail.reset();
        record.status.running = true;
        record.status.owner = owner;
    }
    // A second delegation with a different owner updates the owner but notes no transition.
    if (old_state != sharing_states::delegated) {
        note_sharing_transition(record, old_state, sharing_states::delegated, std::nullopt, owner, std::nullopt);
    }
    return true;
}

void note_sharing_transition(Sharing& record, std::string_view old_state, std::string_view new_state,
                             const std::optional<std::string>& detail, const std::optional<std::string>& owner,
                             std::optional<std::int64_t> status_code) {
    old_state = or_off(old_state);
    new_state = or_off(new_state);
    // True only while this process runs sharing itself, that is, in any state other than off or
    // delegated.
    set_super_property("is_sharing_owner",
                       new_state != sharing_states::off && new_state != sharing_states::delegated);
    record.changes.fetch_add(1);
    // Delegated to starting counts as a handover. Leaving sharing for any state except off counts
    // as a flap.
    if (old_state == sharing_states::delegated && new_state == sharing_states::starting) {
        record.handovers.fetch_add(1);
    } else if (old_state == sharing_states::sharing && new_state != sharing_states::off) {
        record.flaps.fetch_add(1);
    }
    std::lock_guard lock(record.report_lock);
    SharingReport& report = record.report;
    report.changes += 1;
    // Returning to the state last reported cancels the pending change, so sharing→starting→sharing
    // within the minute sends no event.
    if (new_state == or_off(report.last_reported)) {
        report.pending.reset();
    } else {
        report.pending = PendingChange{status_code, detail, owner, record.clock->now()};
    }
    report.to = std::string(new_state);
}

std::optional<nlohmann::json> report_sharing_state(Sharing& record) {
    PendingChange change;
    std::string from;
    std::string to;
    std::uint64_t changes = 0;
    const auto now = record.clock->now();
    {
        std::lock_guard lock(record.report_lock);
        SharingReport& report = record.report;
        // Nothing is sent until the pending change is at least 60 s old, and never for off or
        // starting. A change pending for 59 s returns nullopt, and the next call after 60 s
        // reports it.
        if (!report.pending || now - report.pending->since < std::chrono::seconds(60) ||
            report.to == sharing_states::off || report.to == sharing_states::starting) {
            return std::nullopt;
        }
        change = std::move(*report.pending);
        report.pending.reset();
        from = or_off(report.last_reported);
        // The change count covers every transition since the last report and restarts at zero
        // here.
        changes = std::exchange(report.changes, 0);
        report.last_reported = report.to;
        to = report.to;
    }
    // held_s is measured from when the change was noted. A change noted 75 s ago reports 75. The
    // detail is cut to 120 code points.
    nlohmann::json properties = {
        {"from", from},
        {"to", to},
        {"held_s", std::chrono::duration_cast<std::chrono::seconds>(now - change.since).count()},
        {"changes", changes},
        {"sdk_status_code", change.sdk_status_code ? nlohmann::json(*change.sdk_status_code) : nlohmann::json(nullptr)},
        {"detail", change.detail ? nlohmann::json(first_characters(*change.detail, 120)) : nlohmann::json(nullptr)},
        {"sharing_owner_app", optional_json(change.owner)},
        {"$set", {{"sharing_state", to}}},
    };
    track_event("sharing_state_changed", properties);
    return properties;
}

}  // namespace kelvra
