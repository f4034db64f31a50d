/*
 * Wires the shell's update machinery to the running app. start_update picks the channel from the
 * KELVRA_UPDATE_CHANNEL variable or the per-user registry value. It builds an UpdateContext whose
 * callbacks reach the app, clock, analytics and log, and it concludes any install left pending by
 * an earlier run. Only after that does it decide whether checks run at all; if they do, it hands
 * the context to update_loop on a detached thread that owns its copy. The context's relaunch and
 * exit callbacks are how that thread ends the process after an install.
 */
#include "kelvra/update.hpp"

#include "kelvra/thread_name.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kelvra/analytics.hpp"
#include "kelvra/analytics/event.hpp"
#include "kelvra/analytics/init.hpp"
#include "kelvra/analytics/pipeline.hpp"
#include "kelvra/clock.hpp"
#include "kelvra/flags.hpp"
#include "kelvra/log.hpp"
#include "kelvra/machine_id.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/service_config.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/sys.hpp"
#include "platform/processes.hpp"
#include "platform/system.hpp"
#include "kelvra/update/update_loop.hpp"
#include "webshell/app.hpp"

namespace kelvra {
namespace {

// Starts this version again hidden, after this process has ended, then ends it.
void relaunch_and_exit(const webshell::AppHandle& app) {
    (void)flush_at_exit(std::chrono::milliseconds(1500));
    // The relaunched copy gets this process's id through --relaunch-after. If the executable path
    // can't be found, nothing is spawned, but the app still exits.
    platform::Processes& processes = shell_system(app).processes();
    if (auto exe = processes.self_exe()) {
        (void)processes.spawn_detached(
            {exe->string(), "--autostart", "--relaunch-after=" + std::to_string(processes.self_pid())});
    }
    app.exit(0);
}

// Each callback captures the app handle by value, so the context stays usable on the updater
// thread after start_update returns.
UpdateContext make_context(const webshell::AppHandle& app, bool staging) {
    UpdateContext context;
    context.data_dir = app.state<Shell>().data_dir;
    context.running_version = app.config().version;
    context.staging = staging;
    context.check = [app, staging] { return check_for_update(app, staging); };
    context.now = [] { return unix_now_secs(); };
    context.monotonic = [] { return std::chrono::steady_clock::now(); };
    context.local_date = local_date;
    context.jitter = [](std::uint64_t secs) { return jitter_delay(secs); };
    // This sleep always reports true, so the updater loops never stop on a sleep. They end only by
    // installing or relaunching.
    context.sleep = [](std::chrono::nanoseconds wait) {
        std::this_thread::sleep_for(wait);
        return true;
    };
    context.user_busy = [app](std::uint64_t threshold) -> std::optional<std::string> {
        if (auto reason = is_user_busy(app, threshold)) return std::string(*reason);
        return std::nullopt;
    };
    context.log = [app](std::string_view line) { app_log(app, line); };
    context.track = [](std::string_view name, nlohmann::json props) { track_event(name, std::move(props)); };
    context.flush_soon = [] {
        if (Analytics* analytics = analytics_handle()) analytics->flush_soon();
    };
    context.installer_launched = [] { return installer_launched.load(); };
    context.relaunch_and_exit = [app] { relaunch_and_exit(app); };
    context.exit_for_install = [app] { app.exit(0); };
    return context;
}

}  // namespace

void start_update(const webshell::AppHandle& app, const std::vector<std::string>& args) {
    const Shell& shell = app.state<Shell>();
    const bool staging = staging_channel(
        std::getenv("KELVRA_UPDATE_CHANNEL"),
        read_hkcu_string(shell_system(app).user_store(), "Software\\Kelvra", "UpdateChannel"));
    UpdateContext context = make_context(app, staging);

    // Concluding runs before the off switch and the config checks below, so an install started by
    // an earlier run is still counted even when this build never checks. If the temp folder can't
    // be found, an empty path is passed instead.
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    conclude_pending_update(context, args, error ? std::filesystem::path() : temp, shell.slug);

    if (std::getenv("KELVRA_UPDATE_OFF") != nullptr) {
        app_log(app, "update: off in this build");
        return;
    }
    // A build without an update server or a release key has nothing to check against.
    const ServiceConfig& services = service_config();
    if (services.update_public_key_1.empty() ||
        (services.update_primary_url.empty() && services.update_fallback_url.empty()))
        return;
    app_log(app, "update: channel " + context.channel() + ", id " +
                     update_id(read_machine_id(shell_system(app).folders()).id));
    // The context is moved into the thread, which is detached and outlives this call. If the
    // thread can't be created, std::thread throws std::system_error, which is caught below.
    try {
        std::thread thread([context = std::move(context)] {
            set_thread_name("kelvra-updater");
            update_loop(context);
        });
        thread.detach();
    } catch (const std::system_error&) {
        // Updates are skipped for this run.
    }
}

}  // namespace kelvra
