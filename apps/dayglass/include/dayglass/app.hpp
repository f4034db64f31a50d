// The product's side of the application: its setup and run-event hooks, its command dispatcher and the four
// callbacks it hands the shell. The entry point only wires these:
//
//   dayglass::set_shell_hooks(config);                 // before early start
//   builder.commands(dayglass::app_invoke_handler).setup(dayglass::app_setup);
//   app->run(dayglass::on_run_event);
#pragma once

#include "base/result.hpp"
#include "webshell/app.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace kelvra {
struct ShellConfig;
}

namespace dayglass {

// Loads today's record, registers TrackerState, prunes history and starts the tracker thread. Runs when the
// event loop is first ready, after the shell's setup registered its state and platform.
base::Status app_setup(const webshell::AppHandle& app);

// Saves today's record at exit; every other event is ignored.
void on_run_event(const webshell::AppHandle& app, const webshell::RunEvent& event);

// Takes get_today, get_week, seen_apps, set_paused, set_retention and clear_history; each runs as a task on the
// async runtime and answers once. Every other name is left to the web-view shell.
bool app_invoke_handler(const webshell::AppHandle& app, webshell::Invoke& invoke);

// The shell's callbacks.
void on_tray_menu_item(const webshell::AppHandle& app, const std::string& id);
void on_consent_changed(const webshell::AppHandle& app, bool given);
void on_language_changed(const webshell::AppHandle& app);
nlohmann::ordered_json daily_properties(const webshell::AppHandle& app);

// Puts the four callbacks above into the shell configuration.
void set_shell_hooks(kelvra::ShellConfig& config);

}  // namespace dayglass
