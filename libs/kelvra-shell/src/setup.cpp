/*
 * Builds the shell state at application start. plugin_setup loads settings and consent from the
 * chosen data folder and places them in a Shell managed by the app. It copies the service config's
 * hooks and names into that Shell, loads the language and logs the start line with any load or
 * rename notes. It then starts the dependent services in order. Autostart is reconciled only when
 * a consent record exists, and sharing starts only when that record carries the current consent
 * version.
 */
#include "kelvra/setup.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/autostart.hpp"
#include "kelvra/consent.hpp"
#include "kelvra/crash.hpp"
#include "kelvra/events.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/log.hpp"
#include "kelvra/migration.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/sharing.hpp"
#include "kelvra/sharing_control.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/test_triggers.hpp"
#include "kelvra/update.hpp"

#include "platform/system.hpp"
#include "webshell/app.hpp"

#include <algorithm>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

// Uses symlink_status, so a dangling symbolic link still counts as existing.
bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

AssetReader asset_reader(const webshell::AppHandle& app) {
    return [assets = app.assets()](std::string_view path) -> std::optional<std::string> {
        base::Result<webshell::Asset> asset = assets.get(path);
        if (!asset) return std::nullopt;
        return std::move(asset->bytes);
    };
}

bool is_fresh_install(const fs::path& data_dir) {
    return !file_exists(data_dir / "settings.json") && !file_exists(data_dir / "consent.json");
}

// Leaves out args[0] and quotes the rest, putting a backslash before each quote and backslash.
// Version 1.2, pid 42 and arguments app and --x give: start v1.2 pid 42 args ["--x"].
std::string start_line(std::string_view version, std::uint32_t pid, const std::vector<std::string>& args) {
    std::string list = "[";
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i > 1) list += ", ";
        list += '"';
        for (const char c : args[i]) {
            if (c == '\\' || c == '"') list += '\\';
            list += c;
        }
        list += '"';
    }
    list += ']';
    return "start v" + std::string(version) + " pid " + std::to_string(pid) + " args " + list;
}

base::Status plugin_setup(const webshell::AppHandle& app, const ShellServiceConfig& config) {
    platform::System& system = shell_system(app);
    const std::string identifier = identifier_for_slug(config.slug);

    const DataFolderChoice& data = config.data;
    // Decided before the settings and consent loads below touch the folder.
    const bool fresh_install = is_fresh_install(data.folder);
    publish_version(app.config().version);
    if (config.redirect_output) redirect_stderr();

    SettingsLoad settings = load_settings(data.folder);
    ConsentLoad consent = load_consent(data.folder, settings.values);
    // Copied out before consent is moved into the Shell below.
    const std::optional<std::string> consent_note = consent.note;
    const bool has_consent_record = consent.record.has_value();
    const bool consent_valid = has_consent_record && consent.record->version == CONSENT_VERSION;

    app.manage<Shell>(data.folder, std::move(settings), std::move(consent));
    Shell& shell = app.state<Shell>();
    // The Run value name is replaced only when the app config gives a non-empty product name.
    if (!app.config().product_name.empty()) shell.run_value_name = app.config().product_name;
    shell.window = config.window;
    shell.slug = config.slug;
    shell.display_name = config.display_name;
    shell.pending_tray_items.set(config.tray_items);
    shell.tray_tooltip.set(config.display_name);
    shell.menu_hook = config.menu_hook;
    shell.consent_hook = config.consent_hook;
    shell.language_hook = config.language_hook;
    shell.daily_props_hook = config.daily_props_hook;
    shell.save_hook = config.save_hook;
    shell.started_by_autostart = std::find(config.args.begin(), config.args.end(), "--autostart") != config.args.end();

    load_language(asset_reader(app),
                  effective_language(settings_get_string(shell.settings_store, settings_keys::language)));

    app_log(app, start_line(app.config().version, system.processes().self_pid(), config.args));
    // Each of the three notes, when present, is logged with the data: prefix.
    for (const std::optional<std::string>& note : {data.note, shell.settings_store.load_note(), consent_note}) {
        if (note) app_log(app, "data: " + *note);
    }
    // Only lines from a migrate_old_install call made earlier in this process appear here.
    if (std::optional<std::vector<std::string>> notes = rename_notes()) {
        for (const std::string& note : *notes) app_log(app, note);
    }

    if (has_consent_record) reconcile_autostart(app);
    settle_restart(app, shell, config.crash_loop);
    arm_test_triggers(app, config.args);
    start_analytics(app, identifier, fresh_install, config.crash_loop);
    start_update(app, config.args);
    // The system events have one listener, the sharing controller: a build without a sharing key runs
    // neither, so it starts no watcher threads either.
    if (builtin_api_key()) start_event_threads_once(app);
    if (consent_valid) start_sharing(app, shell.sharing_record);
    return {};
}

}  // namespace kelvra
