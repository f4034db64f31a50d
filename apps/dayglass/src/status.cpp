#include "dayglass/status.hpp"

#include "dayglass/day_store.hpp"
#include "dayglass/settings_readers.hpp"
#include "dayglass/tracker_state.hpp"

namespace dayglass {

void flush_today(Host& host) {
    TrackerState* state = host.tracker_state();
    if (state == nullptr) return;
    Date date;
    Day copy;
    {
        std::lock_guard lock(state->mutex);
        if (!state->dirty) return;
        state->dirty = false;
        date = state->date;
        copy = state->day;
    }
    if (!write_day_file(day_path(host, date), copy)) {
        std::lock_guard lock(state->mutex);
        state->dirty = true;
    }
}

void refresh_status(Host& host) {
    const bool paused = is_paused(host);
    update_tray_tooltip(host, paused);
    host.set_tray_checked(kPauseItemId, paused);
    (void)emit_update(host);
}

std::string duration_text(Host& host, std::uint64_t secs) {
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
    return value && value->is_boolean() && value->get<bool>();
}

void apply_paused(Host& host, bool paused) {
    host.settings_set("paused", paused);
    host.report_setting_changed("paused", paused);
    flush_today(host);
    refresh_status(host);
}

std::vector<IgnoredApp> ignored_apps(Host& host) { return parse_ignored_apps(host.settings_get("ignoredApps")); }

}  // namespace dayglass
