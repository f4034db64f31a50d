/*
 * Reacts to shell events for the tracker. The pause item in the tray flips the paused state,
 * withdrawn consent flushes today's record, and a language change refreshes the tray tooltip while
 * consent is valid. daily_properties gathers the numbers for the daily report.
 */
#include "dayglass/callbacks.hpp"

#include "dayglass/settings_readers.hpp"
#include "dayglass/status.hpp"
#include "dayglass/tracker_state.hpp"

#include <algorithm>

namespace dayglass {

void on_tray_menu_item(Host& host, std::string_view id) {
    if (id == kPauseItemId) apply_paused(host, !is_paused(host));
}

void on_consent_changed(Host& host, bool given) {
    if (!given) flush_today(host);
}

void on_language_changed(Host& host) {
    if (host.consent_is_valid()) update_tray_tooltip(host, is_paused(host));
}

nlohmann::ordered_json daily_properties(Host& host) {
    std::uint64_t total = 0;
    std::uint64_t apps = 0;
    if (TrackerState* state = host.tracker_state()) {
        // Today's totals are read under the state's mutex so they cannot change mid-read; without
        // a tracker state both stay zero.
        std::lock_guard lock(state->mutex);
        total = state->day.total();
        apps = state->day.apps.size();
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["tracking_paused"] = is_paused(host);
    out["retention_days"] = retention_days(host);
    out["ignored_apps_count"] = static_cast<std::uint64_t>(ignored_apps(host).size());
    // Defaults to 3 and is clamped to 1–60, so a stored 0 is reported as 1 and a stored 90 as 60.
    out["idle_limit_min"] = std::clamp<std::uint64_t>(settings_get_u64(host, "idleMin", 3), 1, 60);
    // Whole minutes, rounded down: 179 seconds gives 2.
    out["tracked_min_today"] = total / 60;
    out["apps_today"] = apps;
    return out;
}

}  // namespace dayglass
