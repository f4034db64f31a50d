// Typed readers of the settings the tracker uses; a value of another type counts as missing.
#pragma once

#include "dayglass/dates.hpp"
#include "dayglass/day.hpp"
#include "dayglass/host.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace dayglass {

// A JSON integer that is not negative (and fits in 64 bits); none for anything else.
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);

// The setting as a non-negative integer, else `fallback`.
std::uint64_t settings_get_u64(Host& host, std::string_view key, std::uint64_t fallback);

// The setting as a "%Y-%m-%d" date; none when missing, not a string or not such a date.
std::optional<Date> get_date_setting(Host& host, std::string_view key);

// "retentionDays" (default 90) clamped to 7..3650.
std::uint64_t retention_days(Host& host);

// "idleMin" (default 3); the idle threshold in seconds: 60 for 0, else min(idleMin, 60) minutes.
std::uint64_t idle_threshold_secs(std::uint64_t idle_min);

// One "ignoredApps" entry: {"exe","name"} (both strings, other members ignored) or ["exe","name"].
std::optional<IgnoredApp> parse_ignored_app(const nlohmann::json& value);

// The whole list, or empty when the value is not an array or any entry is invalid.
std::vector<IgnoredApp> parse_ignored_apps(const std::optional<nlohmann::json>& value);

}  // namespace dayglass
