/*
 * Keeps the saved day file and the tray in step with the tracker state. flush_today copies the day
 * under state->mutex and writes it after releasing that lock, while files_mutex is held throughout
 * so saves never overlap. refresh_status redraws the tooltip and the pause check and emits an
 * update event. apply_paused stores the new setting, then flushes and refreshes.
 */
#include "dayglass/status.hpp"

#include "dayglass/day_store.hpp"
#include "dayglass/settings_readers.hpp"
#include "dayglass/tracker_state.hpp"

#include <utility>

namespace dayglass {

void flush_today(Host& host) {
    TrackerState* state = host.tracker_state();
    if (state == nullptr) return;
    std::lock_guard files(state->files_mutex);
    Date date;
    Day copy;
    std::optional<std::string> unreadable;
    {
        std::lock_guard lock(state->mutex);
        // dirty is cleared before the write, so changes made while the file is written mark the
        // state dirty again and are saved by a later flush.
        if (!state->dirty) return;
        state->dirty = false;
        date = state->date;
        copy = state->day;
        unreadable = std::exchange(state->unreadable_file, std::nullopt);
    }
    const base::Status saved = save_day(host, date, copy, unreadable);
    bool was_failing = false;
    {
        std::lock_guard lock(state->mutex);
        if (!saved) {
            state->dirty = true;
            // After a failure the day stays due for another try, and the unreadable-file note is
            // put back unless a newer one arrived during the save.
            if (!state->unreadable_file) state->unreadable_file = std::move(unreadable);  // looked at again
        }
        was_failing = std::exchange(state->save_failing, !saved);
    }
    // One line when saving starts to fail and one when it works again, not one per attempt.
    const std::string file = format_date(date) + ".json";
    if (!saved && !was_failing) host.app_log("history: saving " + file + " failed: " + saved.error());
    if (saved && was_failing) host.app_log("history: saving " + file + " works again");
}

void refresh_status(Host& host) {
    const bool paused = is_paused(host);
    update_tray_tooltip(host, paused);
    host.set_tray_checked(kPauseItemId, paused);
    (void)emit_update(host);
}

std::string duration_text(Host& host, std::uint64_t secs) {
    // Below an hour only whole minutes are shown, so 59 seconds shows 0; 3725 seconds shows 1 hour
    // and 2 minutes.
    if (secs < 3600) return host.translate_with("app.duration.m", {{"m", std::to_string(secs / 60)}});
    return host.translate_with("app.duration.hm",
                               {{"h", std::to_string(secs / 3600)}, {"m", std::to_string((secs / 60) % 60)}});
}

void update_tray_tooltip(Host& host, bool paused) {
    TrackerState* state = host.tracker_state();
    if (state == nullptr) return;
    std::uint64_t total = 0;
    {
        std::lock_guard lock(state->mutex);
        total = state->day.total();
    }
    const std::string tooltip = host.translate_with(paused ? "app.tray.tooltipPaused" : "app.tray.tooltip",
                                                    {{"duration", duration_text(host, total)}});
    host.set_tray_tooltip(tooltip);
}

base::Status emit_update(Host& host) { return host.emit(kUpdateEvent, nullptr); }

bool is_paused(Host& host) {
    const auto value = host.settings_get("paused");
    // Only a boolean true counts; a missing value or any other type reads as not paused.
    return value && value->is_boolean() && value->get<bool>();
}

void apply_paused(Host& host, bool paused) {
    host.settings_set("paused", paused);
    host.report_setting_changed("paused", paused);
    // The day is saved at once on every pause change, before the tray is redrawn.
    flush_today(host);
    refresh_status(host);
}

std::vector<IgnoredApp> ignored_apps(Host& host) { return parse_ignored_apps(host.settings_get("ignoredApps")); }

}  // namespace dayglass
