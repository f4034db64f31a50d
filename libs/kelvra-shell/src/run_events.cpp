/*
 * Handles the application's lifecycle once the shell state exists. On Ready it arms the exit
 * watch, starts the watchdog, builds the tray and opens the main window. On Exit it stops sharing,
 * reports uptime and flushes analytics. termination_handler marks the exit as expected and, when
 * the event loop stalled, runs the save hook on its own thread for at most kForcedSaveLimit. Tray
 * clicks and menu picks become queued jobs.
 */
#include "kelvra/run_events.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/crash.hpp"
#include "kelvra/flags.hpp"
#include "kelvra/log.hpp"
#include "kelvra/sharing_control.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/thread_name.hpp"
#include "kelvra/tray.hpp"
#include "kelvra/watchdog.hpp"
#include "kelvra/window.hpp"

#include "webshell/app.hpp"
#include "webshell/tray.hpp"

#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace kelvra {

namespace {

constexpr std::chrono::milliseconds kExitFlushLimit{1500};
constexpr std::chrono::seconds kForcedSaveLimit{2};

// Tray handlers live in the shell state, so they hold the application weakly.
webshell::TrayHandlers tray_handlers(const webshell::AppHandle& app) {
    // An event that arrives after the core is destroyed finds the weak pointer expired and is
    // dropped.
    std::weak_ptr<webshell::detail::Core> weak = app.core();
    return webshell::TrayHandlers{
        .on_menu =
            [weak](const webshell::TrayMenuEvent& event) {
                if (std::shared_ptr<webshell::detail::Core> core = weak.lock()) {
                    on_menu_event(webshell::AppHandle(std::move(core)), event);
                }
            },
        .on_icon =
            [weak](const webshell::TrayIconEvent& event) {
                if (std::shared_ptr<webshell::detail::Core> core = weak.lock()) {
                    on_tray_icon_event(webshell::AppHandle(std::move(core)), event);
                }
            },
    };
}

void on_ready(const webshell::AppHandle& app) {
    app_log(app, "ready");
    arm_exit_watch();
    start_watchdog_once(app);
    build_tray(app, tray_handlers(app));
    main_window_startup(app);
}

void on_exit(const webshell::AppHandle& app) {
    Shell& shell = app.state<Shell>();
    // Set before the slower steps below, so code checking app_exiting or the expected-exit mark
    // already sees the exit while sharing stops and analytics flush.
    app_exiting = true;
    mark_expected_exit(0);
    stop_sharing(app, shell.sharing_record);
    // Uptime is truncated to whole minutes, so 59 s reports 0.
    const auto uptime = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() -
                                                                         shell.started_at);
    track_event("app_exited", {{"uptime_min", uptime.count()}});
    if (!analytics_key_configured()) return;
    (void)flush_at_exit(kExitFlushLimit);
    std::error_code ec;
    std::filesystem::remove(shell.data_dir / "running.marker", ec);
}

}  // namespace

void run_event_handler(const webshell::AppHandle& app, const webshell::RunEvent& event) {
    if (app.try_state<Shell>() == nullptr) return;  // the setup did not run
    switch (event.kind) {
        case webshell::RunEvent::Kind::Ready: on_ready(app); break;
        case webshell::RunEvent::Kind::Exit: on_exit(app); break;
    }
}

void termination_handler(const webshell::AppHandle& app, webshell::Termination termination) {
    if (app.try_state<Shell>() == nullptr) return;  // the setup did not run
    app_exiting = true;
    mark_expected_exit(0);
    // Every termination kind marks the exit as expected; only Stalled goes on to the forced save.
    if (termination != webshell::Termination::Stalled) return;
    app_log(app, "exit: the event loop did not begin its exit within 3 s of the termination request; saving "
                 "and ending");
    save_before_forced_end(app);
    unregister_restart();
}

void save_before_forced_end(const webshell::AppHandle& app) {
    const Shell* shell = app.try_state<Shell>();
    if (shell == nullptr || !shell->save_hook) return;
    // The promise is shared with the thread, so it stays alive if the thread finishes after this
    // function has stopped waiting.
    auto saved = std::make_shared<std::promise<void>>();
    std::future<void> done = saved->get_future();
    try {
        std::thread([app, hook = shell->save_hook, saved] {
            set_thread_name("kelvra-save");
            (*hook)(app);
            saved->set_value();
        }).detach();
    } catch (const std::system_error&) {
        return;
    }
    // A hook still running after kForcedSaveLimit keeps going on its detached thread while the
    // process ends.
    if (done.wait_for(kForcedSaveLimit) != std::future_status::ready) {
        app_log(app, "exit: the save did not finish within 2 s; ending without it");
    }
}

void on_menu_event(const webshell::AppHandle& app, const webshell::TrayMenuEvent& event) {
    queue_menu_job(app, event.id);
}

void on_tray_icon_event(const webshell::AppHandle& app, const webshell::TrayIconEvent& event) {
    // Only the release of a left-button click queues a job; other kinds, buttons and presses are
    // ignored.
    if (event.kind != webshell::TrayIconEvent::Kind::Click || event.button != webshell::MouseButton::Left ||
        event.state != webshell::MouseButtonState::Up) {
        return;
    }
    queue_tray_click_job(app, std::chrono::steady_clock::now());
}

}  // namespace kelvra
