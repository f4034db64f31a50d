// The shell's entry point: the special process modes of the command line, the panic hook, the wait for a
// relaunched predecessor, the single-instance guard, the migration of an older edition, and the application
// builder with the framework's services and the shell's own service "kelvra".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/shell_config.hpp"
#include "webshell/app.hpp"

namespace platform {
class Folders;
class Processes;
class System;
}  // namespace platform

namespace kelvra {

// What a start runs on; the defaults are this process and the real system.
struct StartContext {
    std::vector<std::string> args;             // program path first; empty: this process's own arguments
    std::shared_ptr<platform::System> system;  // null: the Linux system
    webshell::Backend backend = webshell::Backend::Gtk;
    bool redirect_output = true;               // point standard error and output at stderr.log
    // Where the single-instance guard lives; empty: its own place ($XDG_RUNTIME_DIR, else the temporary folder).
    std::filesystem::path guard_folder;
};

// Called once by the application's entry point. Either ends the process (crash-watcher and uninstall-report
// modes; a launch handed over to the running instance, or refused beside one that does not answer) or returns
// the builder, to which the entry point adds its own commands.
webshell::Builder early_start(ShellConfig& config);
webshell::Builder early_start(ShellConfig& config, StartContext context);

// A start that finds no usable X display prints one line to standard error, appends it to app.log in the data
// folder, and ends with this status, starting nothing in its place: a missing display is no crash.
inline constexpr int kNoDisplayExitCode = 4;
// That line: what the program needs and what is missing, from the values of DISPLAY and WAYLAND_DISPLAY
// (null when unset) and what the check of the display found.
std::string no_display_line(std::string_view name, const char* display, const char* wayland_display,
                            webshell::DisplayCheck found);

// The arguments of this process, program path first (from /proc/self/cmdline).
std::vector<std::string> process_args();

// The standard unsigned parse of a process id: decimal digits with one optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// The command-line scans of the start, each over every argument with the program path included unless said.
// The first "--watch-owner=" argument decides: its process id when it parses, else none.
std::optional<std::uint32_t> watch_owner_pid(const std::vector<std::string>& args);
// "--report-uninstall" among the arguments after the program path.
bool wants_uninstall_report(const std::vector<std::string>& args);
bool has_arg(const std::vector<std::string>& args, std::string_view arg);
// The first "--relaunch-after=" argument whose process id parses; the others are skipped.
std::optional<std::uint32_t> relaunch_after_pid(const std::vector<std::string>& args);
// A start at login ("--autostart", and none of "--restarted", "--relaunch-after=", "--updated") while the user's
// own autostart entry of `name` exists and is switched off: an autostart runner that ignores the switch (dex)
// started it, and the start ends quietly.
bool autostart_switched_off(const std::vector<std::string>& args, const platform::Folders& folders,
                            std::string_view name);

// Waits until the process has ended, at most 15 s; returns at once when it cannot be watched.
void wait_for_process_exit(platform::Processes& processes, std::uint32_t pid);

// The product slug and the sharing API key, published once by early start.
struct AppIdentity {
    std::string slug;
    std::string sdk_api_key;
};
std::optional<AppIdentity> app_identity();

}  // namespace kelvra
