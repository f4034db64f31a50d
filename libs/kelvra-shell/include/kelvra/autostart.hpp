// Start at login. The autostart entry <user autostart folder>/<name>.desktop holds the command line
// ("<exe>" --autostart) in its Exec key; Hidden=true or X-GNOME-Autostart-enabled=false in it means the
// user switched the entry off in the desktop's own settings. An entry of the same name in the machine-wide
// folder is foreign to the application and removed by the repair when it can be.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform {
class Folders;
}

namespace webshell {
class AppHandle;
}

namespace kelvra {

enum class AutostartState { on, off, disabledInWindows };

// "on", "off" or "disabledInWindows" (also the JSON form).
std::string_view autostart_state_text(AutostartState state);

enum class RunRoot { CurrentUser, LocalMachine };

// The entry file of `name` under that root; none when the user folder is unknown.
std::optional<std::filesystem::path> autostart_entry_path(const platform::Folders& folders, RunRoot root,
                                                          std::string_view name);

// The command line that starts `exe` at login: the path in double quotes (with ", `, $, \ and % escaped as
// the Exec key wants them), one blank, "--autostart".
std::string autostart_command_line(const std::filesystem::path& exe);

// The Exec value of the entry; none when the file, the key or the folder is missing or unreadable.
std::optional<std::string> read_run_value(const platform::Folders& folders, RunRoot root, std::string_view name);
// Sets the Exec value of the user's entry, creating the entry when missing; other keys stay.
base::Status write_run_value(const platform::Folders& folders, std::string_view name, std::string_view command);
// The user's entry exists and is switched off (Hidden=true or X-GNOME-Autostart-enabled=false).
bool startup_approved_disabled(const platform::Folders& folders, std::string_view name);
// Marks the user's entry as switched on (drops Hidden, sets X-GNOME-Autostart-enabled=true).
base::Status set_startup_approved_enabled(const platform::Folders& folders, std::string_view name);
// Removes the user's entry; fails only when it cannot be removed and its command can still be read.
base::Status delete_autostart_values(const platform::Folders& folders, std::string_view name);
AutostartState read_autostart_state(const platform::Folders& folders, std::string_view name);

// The on/off lines of an entry (Hidden and X-GNOME-Autostart-enabled, as written); none when the entry
// carries neither.
std::optional<std::vector<std::string>> read_startup_approval(const platform::Folders& folders,
                                                              std::string_view name);
// Writes those lines into the user's entry of `name` (creating it when missing), unchanged.
base::Status write_startup_approval(const platform::Folders& folders, std::string_view name,
                                    const std::vector<std::string>& lines);

// The state of the shell's own entry (named by Shell::run_value_name).
AutostartState read_autostart_state(const webshell::AppHandle& app);

// The user turns start at login on or off; `source` is "settings", "tray", "consent" or "revoke". Stores the
// choice, writes or removes the entry, logs, reports, updates the tray check mark and emits
// "kelvra://autostart". Returns whether the state is now on, or the error text.
base::Result<bool> apply_autostart(const webshell::AppHandle& app, bool enabled, std::string_view source);

// The repair at start: keeps the entry in line with the stored choice without overriding a switch-off made
// in the desktop's settings. Writes at most one app.log line and never fails.
void reconcile_autostart(const webshell::AppHandle& app);

}  // namespace kelvra
