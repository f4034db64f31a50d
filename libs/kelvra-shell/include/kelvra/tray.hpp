// The tray icon and its menu: the shell's entries around the application's own, built once on Ready; the
// jobs that menu choices, icon clicks and a second launch run on the UI worker; and the relabelling after a
// language change.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvra/shell_config.hpp"
#include "webshell/tray.hpp"

namespace webshell {
class AppHandle;
}  // namespace webshell

namespace kelvra {

inline constexpr std::string_view kTrayOpenId = "kelvra:open";
inline constexpr std::string_view kTrayAutostartId = "kelvra:autostart";
inline constexpr std::string_view kTrayQuitId = "kelvra:quit";

// A later launch of the application handed over its arguments and working folder. Runs on the event-loop
// thread: queues the second-launch job unless one of the arguments is "--autostart" (a start at login).
void on_second_instance(const webshell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The menu from top to bottom: "Open {app}", the application's entries after a separator (when it has any),
// a separator, the autostart check entry, "Quit". Texts are translations in the language in effect.
std::vector<webshell::TrayMenuItem> tray_menu_items(const std::vector<TrayItem>& app_items,
                                                    std::string_view display_name, bool autostart_on);

// Builds the tray icon and menu with these handlers and stores the icon in the shell state; logs
// "tray icon added", or "tray error: {}" and leaves the application without a tray icon.
void build_tray(const webshell::AppHandle& app, webshell::TrayHandlers handlers);

// Jobs for the UI worker; each copies what it needs and returns at once.
void queue_menu_job(const webshell::AppHandle& app, std::string item_id);
void queue_tray_click_job(const webshell::AppHandle& app, std::chrono::steady_clock::time_point at);
void queue_second_launch_job(const webshell::AppHandle& app);

// The jobs' bodies (run on the UI worker).
void handle_tray_menu(const webshell::AppHandle& app, std::string_view item_id);
// A click older than two seconds is dropped; otherwise the click toggles the window, except that a window
// hidden less than 400 ms ago is not shown again (the click itself took the focus and hid it).
void handle_tray_icon_click(const webshell::AppHandle& app, std::chrono::steady_clock::time_point clicked_at);

// Whether the recorded entry of `id` carries a check mark; none when no entry has that id.
std::optional<bool> tray_item_by_id(const webshell::AppHandle& app, std::string_view id);

// Sets the check mark of a recorded check entry; ignores other ids and the tray's errors.
void set_tray_checked(const webshell::AppHandle& app, std::string_view id, bool checked);
// Sets the text of a recorded entry; ignores other ids and the tray's errors.
void set_tray_item_text(const webshell::AppHandle& app, std::string_view id, std::string_view text);

// Gives every entry the text of the language now in effect: the shell's three, then the application's.
void relabel_tray(const webshell::AppHandle& app);

}  // namespace kelvra
