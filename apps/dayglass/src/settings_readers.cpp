/*
 * Reads typed values from the JSON settings held by Host, turning missing or ill-typed values into
 * a fallback or an empty result.
 */
#include "dayglass/settings_readers.hpp"

#include <algorithm>

namespace dayglass {

// Accepts unsigned integers and non-negative signed ones; negatives, floating-point numbers and
// every other type give nothing.
std::optional<std::uint64_t> json_u64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

std::uint64_t settings_get_u64(Host& host, std::string_view key, std::uint64_t fallback) {
    const auto value = host.settings_get(key);
    if (!value) return fallback;
    return json_u64(*value).value_or(fallback);
}

std::optional<Date> get_date_setting(Host& host, std::string_view key) {
    const auto value = host.settings_get(key);
    if (!value || !value->is_string()) return std::nullopt;
    return parse_date(value->get_ref<const std::string&>());
}

std::uint64_t retention_days(Host& host) {
    // A missing or invalid value means 90; others are clamped, so 3 becomes 7 and 5000 becomes
    // 3650.
    return std::clamp<std::uint64_t>(settings_get_u64(host, "retentionDays", 90), 7, 3650);
}

std::uint64_t idle_threshold_secs(std::uint64_t idle_min) {
    // Zero means 60 seconds; other values are capped at 60 minutes, so 5 gives 300 and 120 gives
    // 3600.
    if (idle_min == 0) return 60;
    return std::min<std::uint64_t>(idle_min, 60) * 60;
}

// Two shapes are read: an array of exactly two strings, or an object with string exe and name
// members, whose other members are ignored.
std::optional<IgnoredApp> parse_ignored_app(const nlohmann::json& value) {
    if (value.is_array()) {
        if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
        return IgnoredApp{value[0].get<std::string>(), value[1].get<std::string>()};
    }
    if (!value.is_object()) return std::nullopt;
    const auto exe = value.find("exe");
    const auto name = value.find("name");
    if (exe == value.end() || name == value.end() || !exe->is_string() || !name->is_string()) return std::nullopt;
    return IgnoredApp{exe->get<std::string>(), name->get<std::string>()};
}

std::vector<IgnoredApp> parse_ignored_apps(const std::optional<nlohmann::json>& value) {
    if (!value || !value->is_array()) return {};
    std::vector<IgnoredApp> out;
    out.reserve(value->size());
    for (const auto& entry : *value) {
        auto app = parse_ignored_app(entry);
        // One malformed entry discards the whole list.
        if (!app) return {};
        out.push_back(std::move(*app));
    }
    return out;
}

}  // namespace dayglass
