// analytics-state.json: what the reports have already told the analytics service, kept across starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

// An install campaign found in an installer's name.
struct Campaign {
    std::string token;
    std::optional<std::string> campaign;
    friend bool operator==(const Campaign&, const Campaign&) = default;
};

struct AnalyticsState {
    std::uint64_t installed_at = 0;  // Unix seconds of the first start of this install
    std::string app_version;         // version of the last start
    std::string last_daily;          // local date of the last daily report
    std::optional<std::string> installer_name;
    std::optional<Campaign> campaign;
    std::uint64_t crash_log_len = 0;
    std::uint64_t hang_log_len = 0;
    std::optional<std::string> autostart_state;  // "on", "off" or "disabledInWindows"
    std::optional<std::string> device_id_sent;
    std::optional<std::string> identified_web;
    friend bool operator==(const AnalyticsState&, const AnalyticsState&) = default;
};

// The state in the file's bytes (a leading byte-order mark allowed): one JSON object, keys in any order,
// missing keys at their defaults, unknown keys ignored. A key given twice, a value of the wrong type or
// anything but white space after the object gives none.
std::optional<AnalyticsState> parse_analytics_state(std::string_view bytes);
// The file read and parsed; none when it cannot be read.
std::optional<AnalyticsState> load_analytics_state(const std::filesystem::path& path);
// The file's text: the ten keys in their fixed order, pretty-printed with two-space indentation.
std::string analytics_state_text(const AnalyticsState& state);

// Whole days since installed_at; 0 when it lies in the future.
std::uint64_t days_since_install(const AnalyticsState& state, std::uint64_t now_secs);

}  // namespace kelvra
