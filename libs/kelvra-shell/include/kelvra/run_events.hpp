// The run-event hook of the shell service: Ready (exit watch, watchdog, tray, main window or its deferral)
// and Exit (flags, sharing stop, exit report, analytics flush). Runs on the event-loop thread.
#pragma once

namespace webshell {
class AppHandle;
struct RunEvent;
struct TrayIconEvent;
struct TrayMenuEvent;
}  // namespace webshell

namespace kelvra {

void run_event_handler(const webshell::AppHandle& app, const webshell::RunEvent& event);

// Tray handlers: they only queue jobs for the UI worker, never wait on the event loop.
void on_menu_event(const webshell::AppHandle& app, const webshell::TrayMenuEvent& event);
// Queues the tray-click job for a released left button; ignores every other event.
void on_tray_icon_event(const webshell::AppHandle& app, const webshell::TrayIconEvent& event);

}  // namespace kelvra
