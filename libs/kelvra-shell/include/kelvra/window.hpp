// The main window "main": a small panel that belongs to the tray icon. It is created lazily and hidden on a
// thread of its own, shown when its page reports that it is ready (or three seconds after it was built),
// placed next to the tray, and hidden back to the tray instead of being closed or minimised.
//
// Window operations wait for the event loop, so nothing here may run on the event-loop thread except
// note_window_opened, ensure_main_window, main_window_startup and main_window: the window's own event handler
// only queues jobs on the UI worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "webshell/window.hpp"

namespace webshell {
class AppHandle;
}

namespace kelvra {

inline constexpr std::string_view kMainWindowLabel = "main";

// The main window when it exists; a table lookup that never waits.
std::optional<webshell::Window> main_window(const webshell::AppHandle& app);

// Counts an opening of the main window from `source` ("launch", "tray_menu", "tray_icon", "second_launch")
// and reports it.
void note_window_opened(const webshell::AppHandle& app, std::string_view source);

// Starts the creation of the main window unless it exists or is being created. Returns at once.
void ensure_main_window(const webshell::AppHandle& app);

// The window's part of Ready: after an autostart with valid consent the window is deferred until it is
// opened; otherwise it is created (hidden) and shown once its page is ready.
void main_window_startup(const webshell::AppHandle& app);

// Shows the window when a show is pending (the page's "ready", or the fallback three seconds after creation).
void show_if_requested(const webshell::AppHandle& app);

// Creates the window when it is missing; otherwise shows, places (when it was hidden) and focuses it.
// `source`, when given, is reported with the opening.
void show_main_window(const webshell::AppHandle& app, std::optional<std::string_view> source);

// Hides a visible window and, once consent is valid, tells the user the first time that the application
// keeps running in the tray.
void hide_to_tray(const webshell::AppHandle& app);

// Jobs of the UI worker: the hide job, and the restore-and-hide of a minimised window.
void queue_hide_job(const webshell::AppHandle& app);
void minimised_job(const webshell::AppHandle& app);

// The gap between the window and the work area's edges: 12 physical pixels per unit of scale, the fraction
// dropped (saturating; not-a-number gives 0).
std::int32_t placement_margin(double scale_factor);

// Where the window's top-left corner goes: at the bottom of the monitor's work area, on the left side when the
// tray icon's left edge lies in the work area's left half, otherwise (or without a rectangle) on the right.
webshell::PhysicalPosition placement_position(const webshell::Monitor& monitor, webshell::PhysicalSize outer,
                                              std::optional<webshell::Rect> tray_rect);

}  // namespace kelvra
