/*
 * Builds the one-off analytics reports: it turns new crash and hang log entries into events, pulls
 * a campaign token out of an installer's name, detects autostart changes, counts sibling app
 * folders, runs the daily-active loop, and assembles the uninstall URL and properties. The crash
 * and hang checks share check_log. It compares each log's current length with the length kept in
 * AnalyticsState and records the new length on every call, so an entry is reported once. The daily
 * loop and the log checks read and change that state only through Analytics::state and
 * change_state.
 */
#include "kelvra/analytics/reports.hpp"

#include "kelvra/analytics/event.hpp"
#include "kelvra/files.hpp"
#include "utf8.hpp"

#include "platform/folders.hpp"

#include <cstdlib>
#include <fstream>

namespace kelvra {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// True only for 1 to `longest` characters, each a lowercase ASCII letter or digit; callers
// lowercase the text first, so uppercase here is rejected.
bool is_campaign_text(std::string_view text, std::size_t longest) {
    if (text.empty() || text.size() > longest) return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Maps an absent number to JSON null so the property key is still present.
json optional_number(std::optional<std::uint64_t> value) { return value ? json(*value) : json(nullptr); }

// Uses symlink_status so a dangling link still counts as present; any error reads as absent.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Any error, including a missing file, yields 0, which check_log treats as nothing to report.
std::uint64_t file_length(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Sends the newest entry of the log when its length changed (with `add` filling in the event's own
// properties) and records the length.
template <class Add>
void check_log(Analytics& analytics, const fs::path& path, std::string_view event, std::uint64_t AnalyticsState::*recorded,
               Add add) {
    // A length of 0 never sends. Any other length that differs from the recorded one, larger or
    // smaller, sends one event built from the last entry in the log's tail.
    const std::uint64_t length = file_length(path);
    if (length != 0 && length != analytics.state().*recorded) {
        const std::string tail = read_log_tail(path);
        json props = crash_entry_properties(parse_crash_entry(tail));
        add(props, tail);
        analytics.track_event(event, std::move(props));
    }
    // Runs on every call, even when nothing was sent, so a log emptied to 0 also resets the
    // recorded length and the next entry written to it is reported.
    analytics.change_state([&](AnalyticsState& state) { state.*recorded = length; });
}

}  // namespace

// The crash event adds crash_loop and restarted to the entry's kind, where, message, action and
// stack.
void check_crash_log(Analytics& analytics, const fs::path& folder, bool crash_loop, bool restarted) {
    check_log(analytics, folder / "crash.log", "crash_detected", &AnalyticsState::crash_log_len,
              [&](json& props, std::string_view) {
                  props["crash_loop"] = crash_loop;
                  props["restarted"] = restarted;
              });
}

// The hang event also carries the hang duration and heartbeat age read from the entry's first
// line.
void check_hang_log(Analytics& analytics, const fs::path& folder, bool restarted) {
    check_log(analytics, folder / "hang.log", "app_hang", &AnalyticsState::hang_log_len,
              [&](json& props, std::string_view tail) {
                  props.update(hang_numbers(tail));
                  props["restarted"] = restarted;
              });
}

// Matching is case-insensitive because the name is lowercased first, and each "(c-" is tried in
// turn until one yields a valid token. Example: "Setup (C-Abc123-Spring).exe" gives inner
// "abc123-spring", token "abc123" and campaign "spring". A token must be 6 to 16 letters or
// digits. "(c-abc123)" gives the token with no campaign. A campaign part that is empty, holds
// another dash or exceeds 16 characters sends the search on to the next "(c-".
std::optional<Campaign> parse_campaign(std::string_view installer_name) {
    std::string text(installer_name);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view rest = text;
    for (;;) {
        const std::size_t open = rest.find("(c-");
        if (open == std::string_view::npos) return std::nullopt;
        const std::string_view after = rest.substr(open + 3);
        // Moving past this "(c-" before any continue keeps the loop from finding it again.
        rest = after;
        const std::size_t close = after.find(')');
        if (close == std::string_view::npos) continue;
        const std::string_view inner = after.substr(0, close);
        const std::size_t dash = inner.find('-');
        const std::string_view token = inner.substr(0, dash);
        if (token.size() < 6 || !is_campaign_text(token, 16)) continue;
        if (dash == std::string_view::npos) return Campaign{std::string(token), std::nullopt};
        const std::string_view name = inner.substr(dash + 1);
        if (!is_campaign_text(name, 16)) continue;
        return Campaign{std::string(token), std::string(name)};
    }
}

// Returns at most the last kLogTailBytes bytes, with invalid UTF-8 replaced. A file that cannot be
// opened, sized or fully read gives an empty string.
std::string read_log_tail(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return {};
    const std::streamoff start = size > static_cast<std::streamoff>(kLogTailBytes) ? size - static_cast<std::streamoff>(kLogTailBytes) : 0;
    in.seekg(start);
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return {};
    return detail::utf8_lossy(bytes);
}

json crash_entry_properties(const CrashEntry& entry) {
    return {{"kind", entry.kind}, {"where", entry.where}, {"message", entry.message}, {"action", entry.action},
            {"stack", entry.stack}};
}

// Looks only at the first line of the last entry and drops a trailing carriage return. Each number
// is null when its marker phrase yields no number.
json hang_numbers(std::string_view tail) {
    const std::string_view entry = last_crash_entry(tail);
    std::string_view line = entry.substr(0, entry.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return {{"hang_s", optional_number(number_after(line, "responding for "))},
            {"heartbeat_age_s", optional_number(number_after(line, "(heartbeat "))}};
}

// No event when the state is unchanged or when nothing was recorded yet, so the first observation
// only seeds the state. Example: recorded "on" and current "off" give from "on", state "off". A
// recorded value with no current one gives state null.
std::optional<json> autostart_change(const std::optional<std::string>& recorded, const std::optional<std::string>& current) {
    if (current ? (!recorded || recorded == current) : !recorded) return std::nullopt;
    return json{{"source", "windows"},
                {"from", recorded ? json(*recorded) : json(nullptr)},
                {"state", current ? json(*current) : json(nullptr)}};
}

// A non-empty APPDATA variable wins; otherwise the platform's roaming folder is asked.
std::optional<fs::path> appdata_folder(const platform::Folders& folders) {
    const char* value = std::getenv("APPDATA");
    if (value != nullptr && *value != '\0') return fs::path(value);
    return folders.roaming_app_data();
}

// Counts entries whose names start with "app.kelvra.", except this app's own identifier. A missing
// folder, or one that cannot be listed, counts 0.
std::uint64_t other_kelvra_apps(const std::optional<fs::path>& app_data, std::string_view identifier) {
    if (!app_data) return 0;
    std::error_code ec;
    fs::directory_iterator it(*app_data, ec);
    if (ec) return 0;
    std::uint64_t count = 0;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("app.kelvra.") && name != identifier) ++count;
    }
    return count;
}

// Waits kDailyFirstWait, then checks once per kDailyPassWait; a false from the clock's sleep ends
// the loop. The recorded last_daily date limits the event to once per calendar day, and the
// continue jumps to the sleep in the loop condition. The flush is requested only after the date is
// stored.
void daily_reporter(Analytics& analytics, DailyClock& clock, const std::function<json()>& build_properties) {
    if (!clock.sleep(kDailyFirstWait)) return;
    do {
        const std::string today = clock.today();
        if (analytics.state().last_daily == today) continue;
        analytics.track_event("daily_active", build_properties());
        analytics.change_state([&](AnalyticsState& state) { state.last_daily = today; });
        analytics.flush_soon();
    } while (clock.sleep(kDailyPassWait));
}

// Trailing slashes on the site are removed so the joined path has a single slash. The other parts
// are appended as given, and the install id is added only when known.
std::string bye_url(std::string_view site, std::string_view language_path, std::string_view slug,
                    std::string_view version, const std::optional<std::string>& install_id) {
    while (site.ends_with('/')) site.remove_suffix(1);
    std::string url(site);
    url += language_path;
    url += "/bye/?a=";
    url += slug;
    url += "&v=";
    url += version;
    if (install_id) url += "&i=" + *install_id;
    return url;
}

// Prefers the first candidate holding an install-id file, then the first that exists, then the
// first listed; an empty list gives an empty path.
fs::path uninstall_folder(const std::vector<fs::path>& candidates) {
    for (const fs::path& folder : candidates) {
        if (path_exists(folder / "install-id")) return folder;
    }
    for (const fs::path& folder : candidates) {
        if (path_exists(folder)) return folder;
    }
    return candidates.empty() ? fs::path() : candidates.front();
}

// Counts whole days since install. The count is 0 if the clock is behind the install time and null
// when the install time is unknown; for example, 200000 seconds elapsed gives 2. A reinstall sends
// an empty $set, so no uninstalled marks are set.
json uninstall_properties(const UninstallFacts& facts, std::uint64_t now_secs) {
    json days = nullptr;
    if (facts.installed_at) days = now_secs > *facts.installed_at ? (now_secs - *facts.installed_at) / 86400 : 0;
    json set = json::object();
    if (!facts.reinstall) set = {{"uninstalled", true}, {"uninstalled_at", iso_seconds(now_secs)}, {"uninstalled_after_days", days}};
    return {{"silent", facts.silent},       {"reinstall", facts.reinstall},
            {"consented", facts.consented}, {"days_since_install", days},
            {"had_install_id", facts.had_install_id}, {"$set", std::move(set)}};
}

}  // namespace kelvra
