// The uninstall report: a process of its own, started by the uninstaller with "--report-uninstall". It leaves
// the farewell address for the uninstaller and delivers one last event, and ends within 3 s whatever happens.
#include "kelvra/analytics.hpp"

#include "kelvra/analytics/init.hpp"
#include "kelvra/analytics/reports.hpp"
#include "kelvra/analytics/sender.hpp"
#include "kelvra/clock.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/machine_id.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/thread_name.hpp"
#include "white_space.hpp"

#include "platform/folders.hpp"
#include "platform/user_store.hpp"

#include <cstdlib>
#include <thread>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

// The watchdog ends the process after this long. The flush budget below is kept shorter so the
// event has time to go out first.
constexpr std::chrono::seconds kUninstallGrace{3};
constexpr std::chrono::milliseconds kUninstallFlush{2300};
// Used as the reported version when the saved analytics state is missing or has an empty version.
constexpr std::string_view kShellVersion = "0.3.1";

// Runs on a detached thread. std::_Exit ends the process without destructors or atexit handlers,
// so a stuck flush or teardown can't stretch past the grace period.
[[noreturn]] void exit_after_grace() {
    set_thread_name("kelvra-exit-grd");
    std::this_thread::sleep_for(kUninstallGrace);
    std::_Exit(0);
}

// APPDATA and LOCALAPPDATA when set, else the folders the data-folder choice uses for them, then temp.
std::vector<fs::path> candidate_folders(const platform::Folders& folders, std::string_view identifier) {
    std::vector<fs::path> candidates;
    if (std::optional<fs::path> roaming = appdata_folder(folders)) candidates.push_back(*roaming / identifier);
    if (std::optional<fs::path> local = folders.local_app_data_env()) candidates.push_back(*local / identifier);
    candidates.push_back(folders.temp() / identifier);
    return candidates;
}

// Gives nullopt when the settings file won't load, or when the language key is missing or not a
// string; effective_language then picks the language.
std::optional<std::string> settings_language(const fs::path& folder) {
    JsonFileLoad<SettingsMap> settings = read_json_file(folder / "settings.json");
    if (!settings.is_loaded()) return std::nullopt;
    const auto it = settings.value.find(std::string(settings_keys::language));
    if (it == settings.value.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

// Only a trimmed UUID-shaped text is accepted. Anything else counts as no install id, both for the
// farewell address and for had_install_id.
std::optional<std::string> stored_install_id(const fs::path& folder) {
    FileLoad<std::string> bytes = read_file_bytes(folder / "install-id");
    if (!bytes.is_loaded()) return std::nullopt;
    const std::string_view trimmed = detail::trim_white_space(bytes.value);
    if (!is_uuid_text(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

void report_uninstall(bool silent, bool reinstall, std::string_view slug, std::string_view identifier,
                      std::string_view product_site) {
    // If the thread can't be started, the process goes on without the 3 s cap.
    try {
        std::thread(exit_after_grace).detach();
    } catch (const std::system_error&) {
    }
    // Only the folders and the per-user store: this process never opens the display or the session bus.
    const std::unique_ptr<platform::Folders> folders = platform::make_linux_folders();
    const std::optional<fs::path> config = folders->roaming_app_data();
    const std::unique_ptr<platform::UserStore> user_store =
        platform::make_json_user_store(config ? *config / "kelvra" / "registry.json" : fs::path());
    const fs::path folder = uninstall_folder(candidate_folders(*folders, identifier));

    const std::optional<AnalyticsState> state = load_analytics_state(folder / "analytics-state.json");
    const std::string version = state && !state->app_version.empty() ? state->app_version : std::string(kShellVersion);
    const std::uint64_t installed_at = state ? state->installed_at : 0;
    const std::optional<std::string> install_id = stored_install_id(folder);

    // Silent and reinstall uninstalls leave no farewell address, and a failed store write is
    // ignored. The address is written before analytics starts, so it is stored even when no event
    // is sent.
    if (!silent && !reinstall) {
        const std::string language = effective_language(settings_language(folder));
        const std::string url = bye_url(product_site, language_path(language), slug, version, install_id);
        (void)user_store->write_string("Software\\Kelvra\\" + std::string(identifier), "ByeUrl", url);
    }

    // When analytics can't be set up, the process ends quietly with status 0 and sends no event.
    if (!analytics_init(AnalyticsInitArgs{folder, version, std::string(slug), false, false}, *folders)) {
        std::exit(0);
    }
    std::error_code ec;
    const UninstallFacts facts{
        .silent = silent,
        .reinstall = reinstall,
        .consented = fs::exists(fs::symlink_status(folder / "consent.json", ec)),
        .installed_at = installed_at != 0 ? std::optional<std::uint64_t>(installed_at) : std::nullopt,
        .had_install_id = install_id.has_value(),
    };
    track_event("uninstall_started", uninstall_properties(facts, unix_now_secs()));
    (void)flush_at_exit(kUninstallFlush);
    std::exit(0);
}

}  // namespace kelvra
