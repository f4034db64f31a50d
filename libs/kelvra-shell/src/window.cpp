/*
 * Builds, shows, hides and places the single main window, whose webshell label is
 * kMainWindowLabel. Creation is lazy: ensure_main_window claims the Shell's window_creating flag
 * and builds the window on a detached thread. create_main_window clears that flag on both the
 * failure and success paths. A show asked for before the window exists is kept in show_requested.
 * After a build with that flag still set, a fallback thread calls show_if_requested, which
 * consumes the flag at most once. Close, focus loss and minimising never end the app. Each is
 * turned into a job on the UI worker that hides the window to the tray. On every show of a hidden
 * window, it is placed in a bottom corner of the monitor's work area.
 */
#include "kelvra/window.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/consent.hpp"
#include "kelvra/crash.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/log.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/ui_worker.hpp"
#include "webshell/app.hpp"
#include "webshell/notifications.hpp"
#include "webshell/tray.hpp"

#include "kelvra/thread_name.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kelvra {

namespace {

// How long the fallback thread waits after a build with a show still pending. It then calls
// show_if_requested, which shows the window only if the flag is still set by then.
constexpr std::chrono::seconds kShowFallbackDelay{3};
// A window hidden this long gives its page up, and the web engine's processes end; the next show loads the page
// again, which asks the shell for everything it shows.
constexpr std::chrono::seconds kWebViewReleaseDelay{60};
// Sent with true after every show, even of a window that was already visible, and with false only
// when a visible window is actually hidden.
constexpr std::string_view kVisibleEvent = "kelvra://visible";

// Starts a short-lived thread named `name`; a thread that cannot be started ends the process.
template <class F>
void start_detached(std::string_view what, const char* name, F fn) {
    // The thread is detached, so fn must own everything it uses. Callers therefore capture the app
    // handle by value, never by reference.
    try {
        std::thread([name, fn = std::move(fn)]() mutable {
            set_thread_name(name);
            fn();
        }).detach();
    } catch (const std::system_error& error) {
        panic(std::string("couldn't start the ") + std::string(what) + " thread: " + error.what());
    }
}

// Swaps a new value into a guarded flag and gives the old one.
bool exchange_flag(Guarded<bool>& flag, bool value) {
    // Reading and writing happen under one guard. Of two callers racing to clear a set flag, only
    // one gets true back.
    return flag.with([value](bool& current) { return std::exchange(current, value); });
}

// Only presence is checked, so any value, even an empty one, turns autohide off.
bool autohide_disabled() { return std::getenv("KELVRA_NO_AUTOHIDE") != nullptr; }

// KELVRA_TEST_WEB_RELEASE_AFTER (whole seconds) shortens the delay for the tests.
std::chrono::milliseconds web_view_release_delay() {
    const char* value = std::getenv("KELVRA_TEST_WEB_RELEASE_AFTER");
    // Unset: the regular delay of 60 s.
    if (value == nullptr) return kWebViewReleaseDelay;
    const std::string_view text(value);
    std::uint32_t secs = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), secs);
    // Only a whole, unsigned, in-range number is taken. "5" gives 5 s and "0" gives no delay. "",
    // "5s", "-1" or a value past 32 bits all fall back to 60 s.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return kWebViewReleaseDelay;
    return std::chrono::seconds(secs);
}

// Runs for every event of the main window.
void on_main_window_event(const webshell::AppHandle& app, webshell::WindowEvent& event) {
    using Kind = webshell::WindowEvent::Kind;
    switch (event.kind) {
        case Kind::CloseRequested:
            // Closing is refused. The window goes to the tray instead, so the application keeps
            // running.
            event.prevent_close();
            queue_hide_job(app);
            break;
        case Kind::Resized:
            // A resize to 0×0 is taken as minimising. The check happens on the UI worker, which
            // rechecks is_minimized there.
            if (event.size.width == 0 && event.size.height == 0) {
                queue_ui_job(app, [app] { minimised_job(app); });
            }
            break;
        case Kind::Focused:
            // Losing focus hides the window only once consent is valid and autohide hasn't been
            // turned off.
            if (!event.focused && consent_is_valid(app) && !autohide_disabled()) queue_hide_job(app);
            break;
    }
}

// The shell state is looked up again after every wait for the event loop: the application may have ended and
// released it meanwhile.
void create_main_window(const webshell::AppHandle& app) {
    // Called on the creation thread, so the application may already be gone; then nothing is
    // built.
    const Shell* state = app.try_state<Shell>();
    if (state == nullptr) return;
    const Shell& shell = *state;
    webshell::WindowConfig config;
    config.label = std::string(kMainWindowLabel);
    config.url = "index.html";
    config.title = shell.display_name;
    config.width = shell.window.window_width;
    config.height = shell.window.window_height;
    config.min_width = shell.window.min_width;
    config.min_height = shell.window.min_height;
    config.resizable = shell.window.resizable;
    config.maximizable = false;
    // Built hidden and off the taskbar; it only appears through show_main_window.
    config.skip_taskbar = true;
    config.visible = false;
    config.release_hidden_after = web_view_release_delay();
    // Captures the handle by value, because the callback outlives this function.
    config.on_event = [app](const webshell::Window&, webshell::WindowEvent& event) {
        on_main_window_event(app, event);
    };

    auto built = app.create_window(std::move(config));
    Shell* after = app.try_state<Shell>();
    if (after == nullptr) return;
    // Clearing window_creating on failure lets a later ensure_main_window try again.
    if (!built) {
        after->window_creating.store(false);
        app_log(app, "window error: " + built.error());
        return;
    }
    // A show requested while the window was being built gets the fallback. If the flag is consumed
    // first, the fallback finds it false and does nothing.
    if (after->show_requested.get()) {
        start_detached("show fallback", "kelvra-fallback", [app] {
            std::this_thread::sleep_for(kShowFallbackDelay);
            show_if_requested(app);
        });
    }
    after->window_creating.store(false);
    app_log(app, "main window created");
}

std::optional<webshell::Monitor> placement_monitor(const webshell::Window& window) {
    // Prefers the primary monitor and falls back to the one holding the window; it is empty when
    // neither is known or both lookups fail.
    if (auto primary = window.primary_monitor(); primary.ok() && primary->has_value()) return **primary;
    if (auto current = window.current_monitor(); current.ok() && current->has_value()) return **current;
    return std::nullopt;
}

void place_main_window(const webshell::AppHandle& app, const webshell::Window& window) {
    const auto monitor = placement_monitor(window);
    const auto outer = window.outer_size();
    const Shell* shell = app.try_state<Shell>();
    // If the monitor, the window size or the shell state is unknown, the window stays where it is.
    if (!monitor || !outer.ok() || shell == nullptr) return;

    std::optional<webshell::Rect> tray_rect;
    // Without a tray rectangle, placement_position keeps the right-hand corner.
    if (const auto tray = shell->tray_handle.get()) {
        if (auto rect = tray->rect(); rect.ok()) tray_rect = *rect;
    }
    (void)window.set_outer_position(placement_position(*monitor, *outer, tray_rect));
}

// Saturates instead of wrapping: 3'000'000'000 gives 2'147'483'647.
std::int32_t clamp_to_i32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

void show_first_hide_notification(const webshell::AppHandle& app) {
    // Held for the whole job: the worker may still run it while the application is being released.
    const std::shared_ptr<Shell> state = app.share_state<Shell>();
    if (state == nullptr) return;
    Shell& shell = *state;
    // The hint is marked as shown before the notification is even tried. So it appears at most
    // once per settings store, and a failed show isn't retried.
    if (!consent_is_valid(app) || settings_get(shell.settings_store, settings_keys::tray_hint_shown)) return;
    settings_set(shell.settings_store, settings_keys::tray_hint_shown, true);
    webshell::Notification note;
    note.title = translate_with("shell.notify.stillRunning.title", {{"app", shell.display_name}});
    note.body = translate("shell.notify.stillRunning.body");
    // The notification is shown on its own thread so the UI worker never waits on the notification
    // service.
    start_detached("notification", "kelvra-notify", [app, note = std::move(note)] {
        const auto* registered = app.try_state<webshell::Notifier>();
        if (registered == nullptr) return;
        const webshell::Notifier notifier = *registered;  // a copy: showing waits for the notification service
        (void)notifier.show(note);
    });
}

}  // namespace

// Empty until the window has been built.
std::optional<webshell::Window> main_window(const webshell::AppHandle& app) { return app.window(kMainWindowLabel); }

void note_window_opened(const webshell::AppHandle& app, std::string_view source) {
    // The count is kept only while the shell state exists, but the analytics event is tracked
    // either way.
    if (Shell* shell = app.try_state<Shell>()) shell->windows_opened.fetch_add(1);
    track_event("window_opened", {{"consented", consent_is_valid(app)}, {"source", source}});
}

void ensure_main_window(const webshell::AppHandle& app) {
    if (main_window(app)) return;
    Shell* shell = app.try_state<Shell>();
    // exchange(true) lets only one caller start a creation thread. Every later caller sees true
    // and returns until create_main_window clears the flag.
    if (shell == nullptr || shell->window_creating.exchange(true)) return;
    start_detached("window creation", "kelvra-window", [app] { create_main_window(app); });
}

void main_window_startup(const webshell::AppHandle& app) {
    Shell& shell = app.state<Shell>();
    // Launched by autostart with consent given: no window is built yet. Clearing show_requested
    // makes sure no fallback shows one later.
    if (shell.started_by_autostart && consent_is_valid(app)) {
        shell.show_requested.set(false);
        app_log(app, "main window deferred until opened");
        return;
    }
    // A launch counts as an opening only when a show was requested.
    if (shell.show_requested.get()) note_window_opened(app, "launch");
    ensure_main_window(app);
}

void show_if_requested(const webshell::AppHandle& app) {
    Shell* shell = app.try_state<Shell>();
    if (shell == nullptr) return;
    // Clearing while testing makes each request show the window at most once, even with the
    // fallback thread and another caller both arriving.
    if (exchange_flag(shell->show_requested, false)) show_main_window(app, std::nullopt);
}

void show_main_window(const webshell::AppHandle& app, std::optional<std::string_view> source) {
    const auto window = main_window(app);
    if (!window) {
        Shell* shell = app.try_state<Shell>();
        if (shell == nullptr) return;
        // With no window yet, the request is recorded. Only the first pending request with a
        // source counts as an opening, and a call without a source never does.
        const bool was_requested = exchange_flag(shell->show_requested, true);
        if (source && !was_requested) note_window_opened(app, *source);
        ensure_main_window(app);
        return;
    }
    (void)window->unminimize();
    const auto visible = window->is_visible();
    // An unknown visibility is treated as hidden: the opening is counted and the window placed
    // again. A window already visible keeps its position.
    if (!visible.ok() || !*visible) {
        if (source) note_window_opened(app, *source);
        place_main_window(app, *window);
    }
    (void)window->show();
    (void)window->set_focus();
    (void)app.emit(kVisibleEvent, true);
}

void hide_to_tray(const webshell::AppHandle& app) {
    if (const auto window = main_window(app)) {
        // Only a visible window is hidden, timestamped and announced. The first-hide notification
        // below is tried either way.
        if (const auto visible = window->is_visible(); visible.ok() && *visible) {
            (void)window->hide();
            if (const auto shell = app.share_state<Shell>()) shell->last_hidden_at.set(std::chrono::steady_clock::now());
            (void)app.emit(kVisibleEvent, false);
        }
    }
    show_first_hide_notification(app);
}

void queue_hide_job(const webshell::AppHandle& app) {
    queue_ui_job(app, [app] { hide_to_tray(app); });
}

void minimised_job(const webshell::AppHandle& app) {
    const auto window = main_window(app);
    if (!window) return;
    // Returns when the state can't be read or the window isn't minimised.
    if (const auto minimised = window->is_minimized(); !minimised.ok() || !*minimised) return;
    (void)window->unminimize();
    hide_to_tray(app);
}

// The margin is 12 units scaled to physical pixels and truncated toward zero. Scale 1.5 gives 18
// and 1.25 gives 15. NaN gives 0, and infinities saturate at the int32 limits.
std::int32_t placement_margin(double scale_factor) {
    const double margin = 12.0 * scale_factor;
    if (std::isnan(margin)) return 0;
    if (margin <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (margin >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(margin);
}

// Example: work area at (0,0), 1920×1040, a 400×600 window and scale 1 give margin 12. Then y =
// 1040−600−12 = 428 and x = 1920−400−12 = 1508. A tray at x = 100 lies left of the middle (960),
// so x becomes 12.
webshell::PhysicalPosition placement_position(const webshell::Monitor& monitor, webshell::PhysicalSize outer,
                                              std::optional<webshell::Rect> tray_rect) {
    const std::int64_t margin = placement_margin(monitor.scale_factor);
    const webshell::Rect& area = monitor.work_area;
    const std::int64_t left = area.position.x;
    const std::int64_t top = area.position.y;
    const std::int64_t width = area.size.width;
    const std::int64_t height = area.size.height;

    // The window always sits at the bottom; the tray only picks the side.
    const std::int64_t y = top + height - static_cast<std::int64_t>(outer.height) - margin;
    std::int64_t x = left + width - static_cast<std::int64_t>(outer.width) - margin;
    if (tray_rect) {
        const double tray_x = tray_rect->position.x;
        // A tray exactly at the middle of the work area keeps the right-hand corner.
        if (static_cast<double>(left) + static_cast<double>(width) * 0.5 > tray_x) x = left + margin;
    }
    // A window wider or taller than the work area is pushed back to its left or top edge instead
    // of going off-screen.
    return {clamp_to_i32(std::max(x, left)), clamp_to_i32(std::max(y, top))};
}

}  // namespace kelvra
