// The start report, run by the shell's setup at every start, and the daily reporter it starts.
#include "kelvra/analytics.hpp"

#include "kelvra/analytics/init.hpp"
#include "kelvra/analytics/reports.hpp"
#include "kelvra/analytics/system_facts.hpp"
#include "kelvra/autostart.hpp"
#include "kelvra/clock.hpp"
#include "kelvra/consent.hpp"
#include "kelvra/crash.hpp"
#include "kelvra/early_start.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/log.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/service_config.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/sys.hpp"
#include "white_space.hpp"

#include "platform/system.hpp"
#include "webshell/app.hpp"

#include "kelvra/thread_name.hpp"
#include <unistd.h>

#include <fstream>
#include <thread>

namespace kelvra {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Absent text becomes JSON null so the key stays present.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The first of the system's preferred languages, or null when the list is empty.
json first_system_language() {
    const std::vector<std::string> languages = system_languages();
    return languages.empty() ? json(nullptr) : json(languages.front());
}

// Reads InstallerName from the user's registry under Software\Kelvra\<identifier>. Surrounding
// white space is trimmed, and trailing NUL characters, which registry strings can carry, are
// dropped with trimming repeated after each. An absent or blank value gives nullopt.
std::optional<std::string> installer_name(const webshell::AppHandle& app, std::string_view identifier) {
    const std::string subkey = "Software\\Kelvra\\" + std::string(identifier);
    std::optional<std::string> name = read_hkcu_string(shell_system(app).user_store(), subkey, "InstallerName");
    if (!name) return std::nullopt;
    std::string_view trimmed = detail::trim_white_space(*name);
    while (trimmed.ends_with('\0')) trimmed = detail::trim_white_space(trimmed.substr(0, trimmed.size() - 1));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// current always holds a value, so the recorded state is overwritten on every call;
// autostart_change decides whether the move from the old value sends an event.
void autostart_check(const webshell::AppHandle& app, Analytics& analytics) {
    const std::optional<std::string> current = std::string(autostart_state_text(read_autostart_state(app)));
    if (std::optional<json> change = autostart_change(analytics.state().autostart_state, current)) {
        analytics.track_event("autostart_changed", std::move(*change));
    }
    analytics.change_state([&](AnalyticsState& state) { state.autostart_state = current; });
}

// Builds the daily_active properties from the shell's live state. Counters read with exchange(0)
// are reset by the read, so each report covers the time since the previous one. is_sharing_owner
// is true for every sharing state except "off" and "delegated".
json daily_active_properties(const webshell::AppHandle& app, const Analytics& analytics) {
    Shell& shell = app.state<Shell>();
    Sharing& record = shell.sharing_record;
    const SharingStatus sharing = sharing_snapshot(record).status;  // state "off" when not sharing
    const std::string& sharing_state = sharing.state;
    const std::optional<std::int64_t> sdk_status_code = record.last_status_code();
    const auto uptime = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - shell.started_at);
    const std::optional<bool> autostart_wanted = settings_get_bool(shell.settings_store, settings_keys::autostart_wanted);
    const std::optional<bool> battery = battery_present();
    const std::optional<std::uint64_t> ram = working_set_mb();
    // The sharing counters are taken as they are read, so a count added meanwhile lands in the next report.
    json props = {
        {"consented", consent_is_valid(app)},
        {"sharing_state", sharing_state},
        {"sharing_state_changes", record.changes.exchange(0)},
        {"sharing_flaps", record.flaps.exchange(0)},
        {"owner_handovers", record.handovers.exchange(0)},
        {"sdk_status_code", sdk_status_code ? json(*sdk_status_code) : json(nullptr)},
        {"is_sharing_owner", sharing_state != "off" && sharing_state != "delegated"},
        {"sharing_owner_app", optional_text(sharing.owner)},
        {"sharing_minutes", record.sharing_seconds.exchange(0) / 60},
        {"autostart_state", autostart_state_text(read_autostart_state(app))},
        {"autostart_wanted", autostart_wanted ? json(*autostart_wanted) : json(nullptr)},
        {"uptime_min", uptime.count()},
        {"app_ram_mb", ram ? json(*ram) : json(nullptr)},
        {"has_battery", battery ? json(*battery) : json(nullptr)},
        {"window_opens", shell.windows_opened.exchange(0)},
        {"days_since_install", days_since_install(analytics.state(), unix_now_secs())},
        {"system_uptime_h", system_uptime_hours()},
        {"$set", {{"last_active_date", local_date()}, {"sharing_state", sharing_state}}},
    };
    // The optional hook can add properties or override them: keys it returns replace built-in
    // ones, and a result that is not an object is ignored.
    if (shell.daily_props_hook && *shell.daily_props_hook) {
        json extra = (*shell.daily_props_hook)(app);
        if (extra.is_object()) {
            for (auto& [key, value] : extra.items()) props[key] = std::move(value);
        }
    }
    return props;
}

// sleep always returns true, so the daily reporter runs until the process ends.
class RealDailyClock final : public DailyClock {
public:
    bool sleep(std::chrono::seconds duration) override {
        std::this_thread::sleep_for(duration);
        return true;
    }
    std::string today() override { return local_date(); }
};

// The app handle is taken by value, so the thread keeps its own copy; `analytics` is a reference
// and must outlive this detached thread.
void daily_thread_main(webshell::AppHandle app, Analytics& analytics) {
    set_thread_name("kelvra-daily");
    RealDailyClock clock;
    daily_reporter(analytics, clock, [&] { return daily_active_properties(app, analytics); });
}

}  // namespace

// Returns without reporting when no analytics key is configured, when setup fails or when no
// handle is available. Otherwise it sends, in order, any installer_run or app_first_run event, a
// one-time $identify, app_started, crash and hang events and an autostart change. It then starts
// the daily thread.
void start_analytics(const webshell::AppHandle& app, std::string_view identifier, bool fresh_install, bool crash_loop) {
    if (!analytics_key_configured()) return;
    Shell& shell = app.state<Shell>();
    const fs::path& folder = shell.data_dir;

    std::error_code ec;
    // A running.marker left from an earlier run means that run did not shut down cleanly, and an
    // error while checking counts as clean. The marker is then rewritten with this process's id.
    const bool previous_shutdown_clean = !fs::exists(folder / "running.marker", ec);
    std::ofstream(folder / "running.marker", std::ios::binary | std::ios::trunc) << ::getpid();

    platform::System& system = shell_system(app);
    std::optional<AnalyticsInit> init = analytics_init(
        AnalyticsInitArgs{folder, app.config().version, shell.slug, shell.started_by_autostart, true}, system.folders());
    Analytics* analytics = analytics_handle();
    if (!init || analytics == nullptr) return;
    app_log(app, "analytics: on, install " + init->install_id);

    const json ui_language = current_language();
    const json system_language = first_system_language();
    analytics->set_super_property("ui_language", ui_language);
    analytics->set_super_property("system_language", system_language);

    const bool consented = consent_is_valid(app);
    const std::uint64_t now = unix_now_secs();
    const std::uint64_t days = days_since_install(analytics->state(), now);
    const bool restarted = started_restarted(process_args());

    const std::optional<std::string> installer = installer_name(app, identifier);
    std::optional<Campaign> installer_campaign;
    // The installer counts as new when its name differs from the recorded one, including when none
    // was recorded. The campaign is replaced only when the new name parses, so an installer
    // without a campaign keeps the earlier one.
    const bool installer_new = installer && analytics->state().installer_name != installer;
    if (installer_new) {
        installer_campaign = parse_campaign(*installer);
        analytics->change_state([&](AnalyticsState& state) {
            state.installer_name = installer;
            if (installer_campaign) state.campaign = installer_campaign;
        });
    }
    // A copy taken after the change above, so later reads see the new installer and campaign.
    const AnalyticsState state = analytics->state();
    // The campaign properties come from the stored campaign, which may come from an earlier
    // installer.
    if (state.campaign) {
        analytics->set_super_property("install_token", state.campaign->token);
        analytics->set_super_property("install_campaign", optional_text(state.campaign->campaign));
    }

    // A known install id only reports a changed installer; a new install id sends app_first_run
    // with the install's first facts.
    if (!init->install_id_new) {
        if (installer_new) {
            analytics->track_event("installer_run",
                                   {{"installer_name", *installer},
                                    {"campaign_token", installer_campaign ? json(installer_campaign->token) : json(nullptr)}});
        }
    } else {
        const json token = state.campaign ? json(state.campaign->token) : json(nullptr);
        const json campaign_name = state.campaign ? optional_text(state.campaign->campaign) : json(nullptr);
        analytics->track_event(
            "app_first_run",
            {{"existing_install", !fresh_install},
             {"installer_name", optional_text(installer)},
             {"has_campaign", state.campaign.has_value()},
             {"machine_seen_before", init->machine_seen_before},
             {"other_kelvra_apps", other_kelvra_apps(appdata_folder(system.folders()), identifier)},
             {"$set", {{"machine_id", init->machine_id}}},
             {"$set_once",
              {{"first_app_id", shell.slug},
               {"first_app_version", app.config().version},
               {"installed_at", iso_seconds(state.installed_at)},
               {"install_token", token},
               {"install_campaign", campaign_name},
               {"existing_install", !fresh_install}}}});
    }

    // identified_web stores the last token identified, so the $identify event goes out once per
    // campaign token.
    if (state.campaign && state.identified_web != state.campaign->token) {
        analytics->track_event("$identify", {{"$anon_distinct_id", "web-" + state.campaign->token}});
        analytics->change_state([&](AnalyticsState& s) { s.identified_web = state.campaign->token; });
    }

    analytics->track_event("app_started",
                           {{"restarted", restarted},
                            {"previous_shutdown_clean", previous_shutdown_clean},
                            {"consented", consented},
                            {"crash_loop", crash_loop},
                            {"days_since_install", days},
                            {"updated_from", optional_text(init->updated_from)},
                            {"system_uptime_h", system_uptime_hours()},
                            {"$set",
                             {{"machine_id", init->machine_id},
                              {"app_version", app.config().version},
                              {"consented", consented},
                              {"ui_language", ui_language},
                              {"system_language", system_language}}}});

    // A crash loop counts when the caller reports one or when crash_loop_detected finds one.
    check_crash_log(*analytics, folder, crash_loop || crash_loop_detected(), restarted);
    check_hang_log(*analytics, folder, restarted);
    // The autostart state is checked and recorded only with valid consent.
    if (consented) autostart_check(app, *analytics);

    // If the thread cannot be created, the start still completes, just without daily reports.
    try {
        std::thread(daily_thread_main, app, std::ref(*analytics)).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace kelvra
