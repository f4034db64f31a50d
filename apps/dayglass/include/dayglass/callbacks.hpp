// What the shell calls the app back for: tray items, consent changes, language changes, the daily report.
#pragma once

#include "dayglass/host.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace dayglass {

// The "pause" item toggles pausing; every other id is ignored.
void on_tray_menu_item(Host& host, std::string_view id);

// Withdrawn consent saves today's record at once; given consent needs nothing here.
void on_consent_changed(Host& host, bool given);

// Rebuilds the tooltip in the new language (only while consent is valid).
void on_language_changed(Host& host);

// The product's members of the daily report, in this order: tracking_paused, retention_days,
// ignored_apps_count, idle_limit_min, tracked_min_today, apps_today.
nlohmann::ordered_json daily_properties(Host& host);

}  // namespace dayglass
