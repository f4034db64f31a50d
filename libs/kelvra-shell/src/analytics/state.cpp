/*
 * Reads and writes the saved AnalyticsState as JSON. parse_analytics_state strips a byte order
 * mark and refuses duplicate keys and a non-object top level. It then reads each field with a
 * helper that keeps the default for a missing key and fails on a wrong type; one failure rejects
 * the whole file. analytics_state_text writes every field in a fixed order, with null for absent
 * optionals, in the shape the parser accepts.
 */
#include "kelvra/analytics/state.hpp"

#include "json_reader.hpp"
#include "kelvra/files.hpp"

#include <nlohmann/json.hpp>

namespace kelvra {

namespace {

using json = nlohmann::json;

// Reads one key into its field; false when the value has the wrong type. A missing key keeps the default.
bool read_u64(const json& object, const char* key, std::uint64_t& out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

bool read_text(const json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A null value is treated like a missing key and leaves `out` as it was.
bool read_optional_text(const json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A campaign needs a string token, while its own campaign name may be missing or null. Any other
// shape fails the whole state.
bool read_campaign(const json& object, std::optional<Campaign>& out) {
    const auto it = object.find("campaign");
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    const auto token = it->find("token");
    if (token == it->end() || !token->is_string()) return false;
    Campaign campaign{token->get<std::string>(), std::nullopt};
    if (!read_optional_text(*it, "campaign", campaign.campaign)) return false;
    out = std::move(campaign);
    return true;
}

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

// Unknown keys are ignored. A negative or fractional number for a length or time counts as the
// wrong type. The reads run in order and stop at the first failure.
std::optional<AnalyticsState> parse_analytics_state(std::string_view bytes) {
    base::Result<json> parsed = detail::parse_json_text(strip_bom(bytes), detail::DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& object = *parsed;
    AnalyticsState state;
    const bool ok = read_u64(object, "installed_at", state.installed_at) &&
                    read_text(object, "app_version", state.app_version) &&
                    read_text(object, "last_daily", state.last_daily) &&
                    read_optional_text(object, "installer_name", state.installer_name) &&
                    read_campaign(object, state.campaign) &&
                    read_u64(object, "crash_log_len", state.crash_log_len) &&
                    read_u64(object, "hang_log_len", state.hang_log_len) &&
                    read_optional_text(object, "autostart_state", state.autostart_state) &&
                    read_optional_text(object, "device_id_sent", state.device_id_sent) &&
                    read_optional_text(object, "identified_web", state.identified_web);
    if (!ok) return std::nullopt;
    return state;
}

// A file that cannot be read gives nullopt, the same as content that does not parse.
std::optional<AnalyticsState> load_analytics_state(const std::filesystem::path& path) {
    FileLoad<std::string> bytes = read_file_bytes(path);
    if (!bytes.is_loaded()) return std::nullopt;
    return parse_analytics_state(bytes.value);
}

// ordered_json keeps keys in insertion order, so the file layout stays the same from one write to
// the next.
std::string analytics_state_text(const AnalyticsState& state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["installed_at"] = state.installed_at;
    out["app_version"] = state.app_version;
    out["last_daily"] = state.last_daily;
    out["installer_name"] = optional_text(state.installer_name);
    if (state.campaign) {
        nlohmann::ordered_json campaign = nlohmann::ordered_json::object();
        campaign["token"] = state.campaign->token;
        campaign["campaign"] = optional_text(state.campaign->campaign);
        out["campaign"] = std::move(campaign);
    } else {
        out["campaign"] = nullptr;
    }
    out["crash_log_len"] = state.crash_log_len;
    out["hang_log_len"] = state.hang_log_len;
    out["autostart_state"] = optional_text(state.autostart_state);
    out["device_id_sent"] = optional_text(state.device_id_sent);
    out["identified_web"] = optional_text(state.identified_web);
    return detail::to_pretty_json(out);
}

// Whole days, rounded down; 0 when the clock is at or behind the install time. Example: 172800
// seconds after install gives 2.
std::uint64_t days_since_install(const AnalyticsState& state, std::uint64_t now_secs) {
    return now_secs > state.installed_at ? (now_secs - state.installed_at) / 86400 : 0;
}

}  // namespace kelvra
