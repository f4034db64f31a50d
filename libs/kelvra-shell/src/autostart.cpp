/*
 * Keeps the app's start-at-login entry in step with what the user wants, using the shared
 * autostart entry helpers and the per-app Run value name held in Shell. apply_autostart handles a
 * user toggle. It stores the wish in settings, writes or deletes the entry, reads the resulting
 * state back, then logs it, reports it, updates the tray check mark and emits an event to the web
 * side. reconcile_autostart runs without user input. It takes the stored wish, or on first run
 * adopts the current entry as the wish. It then repairs a missing or outdated command line unless
 * the user has switched the entry off, and logs one summary line.
 */
#include "kelvra/autostart.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/log.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/tray.hpp"

#include "platform/system.hpp"
#include "webshell/app.hpp"

#include <system_error>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAutostartItem = "kelvra:autostart";

}  // namespace

AutostartState read_autostart_state(const webshell::AppHandle& app) {
    return read_autostart_state(shell_system(app).folders(), app.state<Shell>().run_value_name);
}

// The wish is saved before any file work, so it persists even when the write fails. The returned
// value is the state read back afterwards, not the requested one.
base::Result<bool> apply_autostart(const webshell::AppHandle& app, bool enabled, std::string_view source) {
    Shell& shell = app.state<Shell>();
    platform::System& system = shell_system(app);
    const platform::Folders& folders = system.folders();
    const std::string& name = shell.run_value_name;
    settings_set(shell.settings_store, settings_keys::autostart_wanted, enabled);

    base::Status written;
    if (enabled) {
        base::Result<fs::path> exe = system.processes().self_exe();
        if (!exe) {
            written = base::Error{exe.error()};
        } else if (written = write_run_value(folders, name, autostart_command_line(*exe)); written) {
            written = set_startup_approved_enabled(folders, name);
        }
    } else {
        written = delete_autostart_values(folders, name);
    }
    if (!written) {
        app_log(app, "autostart: " + written.error());
        return base::Error{written.error()};
    }

    // The read-back state, not the request, drives the log, the event, the tray and the return
    // value.
    const AutostartState state = read_autostart_state(folders, name);
    const std::string state_text(autostart_state_text(state));
    app_log(app, std::string("autostart: user set ") + (enabled ? "on" : "off") + " -> " + state_text);
    track_event("autostart_changed", {{"enabled", enabled}, {"source", source}, {"state", state_text}});
    record_autostart_state(state_text);
    const bool on = state == AutostartState::on;
    set_tray_checked(app, kAutostartItem, on);
    (void)app.emit("kelvra://autostart", on);
    return on;
}

void reconcile_autostart(const webshell::AppHandle& app) {
    Shell& shell = app.state<Shell>();
    platform::System& system = shell_system(app);
    const platform::Folders& folders = system.folders();
    const std::string& name = shell.run_value_name;

    bool wanted = false;
    // With no stored wish, an existing current-user entry counts as wanted, and that choice is
    // saved so later runs keep to it.
    if (std::optional<bool> stored = settings_get_bool(shell.settings_store, settings_keys::autostart_wanted)) {
        wanted = *stored;
    } else {
        wanted = read_run_value(folders, RunRoot::CurrentUser, name).has_value();
        settings_set(shell.settings_store, settings_keys::autostart_wanted, wanted);
    }
    const AutostartState before = read_autostart_state(folders, name);
    if (!wanted) {
        app_log(app, "autostart: off by user choice (" + std::string(autostart_state_text(before)) + ")");
        return;
    }

    std::vector<std::string> notes;
    // The note is added whenever a machine-wide entry exists, whether or not the removal worked.
    if (read_run_value(folders, RunRoot::LocalMachine, name)) {
        if (std::optional<fs::path> machine = autostart_entry_path(folders, RunRoot::LocalMachine, name)) {
            std::error_code ec;
            fs::remove(*machine, ec);  // needs administrator rights; expected to fail otherwise
        }
        notes.emplace_back("found a machine-wide Run value (tried to remove it)");
    }
    // An entry the user switched off is left alone and is not rewritten.
    if (startup_approved_disabled(folders, name)) {
        notes.emplace_back("disabled by the user in Windows; left off");
    } else if (base::Result<fs::path> exe = system.processes().self_exe(); !exe) {
        notes.emplace_back("current exe unknown");
    } else {
        const std::string expected = autostart_command_line(*exe);
        const std::optional<std::string> current = read_run_value(folders, RunRoot::CurrentUser, name);
        // Compares the whole unescaped command line, so an entry that points at another executable
        // path is rewritten. A missing entry (nullopt) is reported as restored.
        if (current != expected) {
            const std::string label = current ? "fixed a stale Run value" : "restored the missing Run value";
            if (base::Status status = write_run_value(folders, name, expected); status) {
                notes.push_back(label + " (" + current.value_or("") + " -> " + expected + ")");
            } else {
                notes.push_back("couldn't write the Run value: " + status.error());
            }
        }
    }

    // With nothing to note, a single "ok" line records the state read before any repair.
    if (notes.empty()) {
        app_log(app, "autostart: ok (" + std::string(autostart_state_text(before)) + ")");
        return;
    }
    std::string line = "autostart: ";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) line += "; ";
        line += notes[i];
    }
    app_log(app, line);
}

}  // namespace kelvra
