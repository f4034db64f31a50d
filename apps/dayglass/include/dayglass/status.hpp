// Saving today's record, the pause switch, the tray status and the page's update event.
#pragma once

#include "base/result.hpp"
#include "dayglass/day.hpp"
#include "dayglass/host.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace dayglass {

inline constexpr const char* kUpdateEvent = "dayglass://update";
inline constexpr const char* kPauseItemId = "pause";

// Writes today's record when it has unsaved changes. The flag is cleared before the write and set again when
// the write fails, so a charge during the write and a failed write are both saved by a later flush.
void flush_today(Host& host);

// Tooltip, the "pause" check mark and the update event.
void refresh_status(Host& host);

// "12 min" or "1 h 5 min" in the current language.
std::string duration_text(Host& host, std::uint64_t secs);

// Recomputes the tooltip from today's total and hands it to the shell.
void update_tray_tooltip(Host& host, bool paused);

base::Status emit_update(Host& host);

// The "paused" setting when it is a boolean, else false.
bool is_paused(Host& host);

// Stores "paused", reports the change, saves today's record and refreshes the tray and views.
void apply_paused(Host& host, bool paused);

// The "ignoredApps" setting; empty when it or any entry is invalid.
std::vector<IgnoredApp> ignored_apps(Host& host);

}  // namespace dayglass
