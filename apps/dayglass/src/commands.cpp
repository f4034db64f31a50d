/*
 * Implements the commands the web view invokes. match_app_command turns a name into an AppCommand.
 * The get functions read day records through view_day and build the JSON answers. set_paused,
 * set_retention and clear_history change settings or files and then refresh what is shown.
 * clear_history takes the tracker's files_mutex before its mutex.
 */
#include "dayglass/commands.hpp"

#include "dayglass/day_cache.hpp"
#include "dayglass/day_store.hpp"
#include "dayglass/prune.hpp"
#include "dayglass/status.hpp"
#include "dayglass/tracker_state.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace dayglass {

// Switching on length first means each name is compared with at most two candidates. Unknown
// names, even ones of a matching length, give nullopt.
std::optional<AppCommand> match_app_command(std::string_view name) {
    switch (name.size()) {
        case 8:
            if (name == "get_week") return AppCommand::get_week;
            break;
        case 9:
            if (name == "get_today") return AppCommand::get_today;
            if (name == "seen_apps") return AppCommand::seen_apps;
            break;
        case 10:
            if (name == "set_paused") return AppCommand::set_paused;
            break;
        case 13:
            if (name == "set_retention") return AppCommand::set_retention;
            if (name == "clear_history") return AppCommand::clear_history;
            break;
        default:
            break;
    }
    return std::nullopt;
}

namespace {

// Each row's texts are moved into its object rather than copied, and the three members are appended in order
// to room made for them (no look-up of each name, no growing).
nlohmann::ordered_json rows_json(std::vector<AppRow> rows) {
    using Json = nlohmann::ordered_json;
    using Members = std::vector<std::pair<const std::string, Json>>;
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(rows.size());
    for (auto& row : rows) {
        Json item = Json::object();
        // The ordered object is a std::vector of pairs underneath, so the members are appended
        // directly, without the check for duplicate keys; the three names here are distinct.
        auto& members = static_cast<Members&>(item.get_ref<Json::object_t&>());
        members.reserve(3);
        members.emplace_back("exe", std::move(row.exe));
        members.emplace_back("name", std::move(row.name));
        members.emplace_back("secs", row.secs);
        items.push_back(std::move(item));
    }
    return out;
}

nlohmann::ordered_json optional_json(const std::optional<std::uint64_t>& value) {
    // An absent value becomes JSON null.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json get_today(Host& host) {
    const auto now = host.system().clock().local_now();
    const Date date = now.date;
    const std::uint32_t s = now.secs_since_midnight;
    // The current hour, capped at 23 so that a seconds count of 86400 or more still indexes
    // hours[23].
    const std::size_t h = std::min<std::uint32_t>(s / 3600, 23);
    // The share of the current hour already passed: at 14:30, s is 52200, so h is 14 and f is 0.5.
    const double f = static_cast<double>(s % 3600) / 3600.0;

    const auto day = view_day(host, date);

    double sum = 0;
    std::uint64_t counted = 0;
    // For each of the seven previous days with any usage, this sums the whole hours before h plus
    // f of hour h. Days with zero total and dates add_days cannot form are left out of the
    // average. Example: two such days with 3600 and 1800 seconds by this time give 2700.
    for (long long k = 1; k <= 7; ++k) {
        const auto earlier = add_days(date, -k);
        if (!earlier) continue;
        const auto past = view_day(host, *earlier);
        if (past->total() == 0) continue;
        ++counted;
        for (std::size_t i = 0; i < h; ++i) sum += static_cast<double>(past->hours[i]);
        sum += static_cast<double>(past->hours[h]) * f;
    }
    std::optional<std::uint64_t> usual;
    // Stays empty, and so becomes null, when no earlier day had usage.
    if (counted > 0) usual = static_cast<std::uint64_t>(std::round(sum / static_cast<double>(counted)));
    const platform::ForegroundSourceInfo source = host.system().desktop().foreground_source();

    return {
        {"date", format_date(date)},
        {"totalSecs", day->total()},
        {"hours", day->hours},
        {"currentHour", h},
        {"apps", rows_json(app_rows(day->apps))},
        {"usualByNow", optional_json(usual)},
        {"paused", is_paused(host)},
        // This desktop tells no program which window is in front, so nothing is counted here.
        {"countingUnavailable", source.kind == platform::ForegroundSourceKind::none},
        // Why, when the user can do something about it: "plasmaEntry", KDE Plasma keeps its window list from
        // this program because no installed desktop entry of this program asks for it. Null otherwise.
        {"countingUnavailableCause",
         source.kind == platform::ForegroundSourceKind::none && source.cause == platform::NoSourceCause::plasma_entry
             ? nlohmann::ordered_json("plasmaEntry")
             : nlohmann::ordered_json()},
    };
}

nlohmann::ordered_json get_week(Host& host) {
    const Date now = today(host);
    AppMap apps;
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    nlohmann::ordered_json days = nlohmann::ordered_json::array();
    // Runs oldest to newest over seven days including today. All seven days' apps are merged, but
    // the average counts only the six earlier days with usage, using integer division: 3600 and
    // 5400 give 4500.
    for (long long k = 6; k >= 0; --k) {
        const auto date = add_days(now, -k);
        if (!date) continue;
        const auto day = view_day(host, *date);
        const std::uint64_t total = day->total();
        if (k >= 1 && total > 0) {
            sum = saturating_add(sum, total);
            ++count;
        }
        merge_apps(apps, *day);
        days.push_back({{"date", format_date(*date)}, {"totalSecs", total}});
    }

    return {
        {"days", std::move(days)},
        {"apps", rows_json(app_rows(apps))},
        {"dailyAvg", optional_json(count > 0 ? std::optional<std::uint64_t>(sum / count) : std::nullopt)},
    };
}

nlohmann::ordered_json seen_apps(Host& host) {
    const Date now = today(host);
    AppMap apps;
    merge_apps(apps, *view_day(host, now));
    // Today plus the 30 days before it, sorted by name.
    for (long long k = 1; k <= 30; ++k) {
        if (const auto date = add_days(now, -k)) merge_apps(apps, *view_day(host, *date));
    }
    auto rows = app_rows(apps);
    sort_rows_by_name(rows);
    return rows_json(std::move(rows));
}

nlohmann::json set_paused(Host& host, bool paused) {
    apply_paused(host, paused);
    return paused;
}

nlohmann::json set_retention(Host& host, std::uint64_t days) {
    // Clamped, so 1 becomes 7 and 5000 becomes 3650. The stored value is reported, older days are
    // pruned at once, and the emit result is ignored.
    const std::uint64_t v = std::clamp<std::uint64_t>(days, 7, 3650);
    host.settings_set("retentionDays", v);
    host.report_setting_changed("retentionDays", v);
    prune_history(host);
    (void)emit_update(host);
    return nullptr;
}

base::Result<nlohmann::json> clear_history(Host& host) {
    // The event is tracked before anything is cleared.
    host.track_event("history_cleared", nlohmann::json::object());
    // Held until the files are gone: a save that took its copy before the clearing lands before the deletion,
    // and every later one holds only what was counted after it.
    std::unique_lock<std::mutex> files;
    // The in-memory day is emptied and marked not dirty, and clearings is counted, all under both
    // locks in this order. Without a tracker state no lock is held.
    if (TrackerState* state = host.tracker_state()) {
        files = std::unique_lock(state->files_mutex);
        std::lock_guard lock(state->mutex);
        state->day = Day{};
        state->dirty = false;
        state->unreadable_file.reset();
        ++state->clearings;
    }

    std::error_code ec;
    std::filesystem::directory_iterator it(days_dir(host), ec);
    // If the days folder cannot be read, there is nothing to delete: the status is refreshed and
    // the answer is success.
    if (ec) {
        refresh_status(host);
        return nlohmann::json(nullptr);
    }
    std::uint64_t failed = 0;
    // An iteration error stops the loop. Files already deleted stay deleted, and only failed
    // removals are counted.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // is_regular_file follows links, so a link to a file is removed as well, while folders and
        // other entries stay.
        if (!std::filesystem::is_regular_file(it->path(), type_ec)) continue;  // links followed; folders stay
        std::error_code remove_ec;
        std::filesystem::remove(it->path(), remove_ec);
        if (remove_ec) ++failed;
    }
    // owns_lock is false when no tracker state existed; otherwise the lock is released before the
    // status is refreshed.
    if (files.owns_lock()) files.unlock();
    refresh_status(host);
    // If some files remain, the count goes to the app log and the user gets a translated message.
    if (failed == 0) return nlohmann::json(nullptr);
    host.app_log("history: " + std::to_string(failed) + " day files couldn't be deleted");
    return base::Error{host.translate("app.error.someFilesNotDeleted")};
}

}  // namespace dayglass
