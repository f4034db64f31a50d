// The run-event hook of the shell service: Ready (exit watch, watchdog, tray, main window or its deferral)
// and Exit (flags, sharing stop, exit report, analytics flush). Runs on the event-loop thread. And the
// termination hook, which runs on the web-view shell's signal thread.
#pragma once

namespace webshell {
class AppHandle;
enum class Termination;
struct RunEvent;
struct TrayIconEvent;
struct TrayMenuEvent;
}  // namespace webshell

namespace kelvra {

void run_event_handler(const webshell::AppHandle& app, const webshell::RunEvent& event);

// A termination request: from then on the application is exiting (the watchdog ends a hang without a
// replacement, and neither the exit watch nor a crash watcher counts the ending as a crash). When the event
// loop did not begin its Exit in time, today's data is saved here before the process ends.
void termination_handler(const webshell::AppHandle& app, webshell::Termination termination);

// Runs the application's save hook on a thread of its own and waits for it at most 2 s: the hook may wait for
// a lock that the blocked event loop holds.
void save_before_forced_end(const webshell::AppHandle& app);

// Tray handlers: they only queue jobs for the UI worker, never wait on the event loop.
void on_menu_event(const webshell::AppHandle& app, const webshell::TrayMenuEvent& event);
// Queues the tray-click job for a released left button; ignores every other event.
void on_tray_icon_event(const webshell::AppHandle& app, const webshell::TrayIconEvent& event);

}  // namespace kelvra
