// The app's six IPC commands. Each body runs on the async runtime and answers a JSON value.
#pragma once

#include "base/result.hpp"
#include "dayglass/host.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dayglass {

enum class AppCommand { get_today, get_week, seen_apps, set_paused, set_retention, clear_history };

// The command of this name, by length first and then by bytes; none for names this app does not serve.
std::optional<AppCommand> match_app_command(std::string_view name);

// TodaySummary: {"date","totalSecs","hours","currentHour","apps","usualByNow","paused"}, members in this order.
nlohmann::ordered_json get_today(Host& host);

// WeekSummary: {"days":[{"date","totalSecs"} x7],"apps","dailyAvg"}, members in this order.
nlohmann::ordered_json get_week(Host& host);

// Rows {"exe","name","secs"} of every application of today and the 30 days before, in name order.
nlohmann::ordered_json seen_apps(Host& host);

// Applies the flag and answers it.
nlohmann::json set_paused(Host& host, bool paused);

// Stores the clamped retention, prunes and answers null.
nlohmann::json set_retention(Host& host, std::uint64_t days);

// Empties today's record and deletes every file of the days folder; null, or the translated error when some
// files could not be deleted.
base::Result<nlohmann::json> clear_history(Host& host);

}  // namespace dayglass
