/*
 * Decides, in a fixed order, how a launch of the shell starts, and assembles the webshell builder
 * for it. A launch that names a watch owner becomes a crash watcher instead. Every other launch
 * picks and publishes its data folder, checks for an X display under the Gtk backend, and waits
 * for a predecessor. It then claims the single-instance guard, counts restarts and migrates an old
 * install. The builder carries the shared platform system, the guard's plugin, a notifier and the
 * shell service, whose setup later receives the collected configuration.
 */
#include "kelvra/early_start.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/commands.hpp"
#include "kelvra/crash.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/log.hpp"
#include "kelvra/migration.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/run_events.hpp"
#include "kelvra/setup.hpp"
#include "kelvra/tray.hpp"
#include "set_once.hpp"

#include "platform/system.hpp"
#include "webshell/app.hpp"
#include "webshell/notifications.hpp"
#include "webshell/single_instance.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kelvra {

namespace {

// Set once by early_start from the config's slug and SDK key; app_identity() hands out its
// optional value.
SetOnce<AppIdentity> published_identity;

// The configuration is moved into the setup callback, so plugin_setup sees it only when the
// application is set up, not when the service is made.
webshell::Service shell_service(ShellServiceConfig config) {
    webshell::Service service;
    service.name = "kelvra";
    service.commands = shell_command_handler();
    service.setup = [config = std::move(config)](const webshell::AppHandle& app) { return plugin_setup(app, config); };
    service.on_run_event = run_event_handler;
    service.on_termination = termination_handler;
    return service;
}

}  // namespace

std::optional<AppIdentity> app_identity() { return published_identity.get(); }

// Builds the one-line reason that is printed and logged when no X display can be used; an empty
// variable counts as unset. Example: DISPLAY ":1" with NoAnswer gives "... the display ":1" named
// by DISPLAY did not answer within <limit> s", while any other failed check says it cannot be
// opened.
std::string no_display_line(std::string_view name, const char* display, const char* wayland_display,
                            webshell::DisplayCheck found) {
    std::string line(name);
    line += " cannot start: its window and tray need an X display (X11, or XWayland in a Wayland session), and ";
    if (display != nullptr && *display != '\0') {
        line += "the display \"";
        line += display;
        line += "\" named by DISPLAY ";
        line += found == webshell::DisplayCheck::NoAnswer
                    ? "did not answer within " + std::to_string(webshell::kDisplayAnswerLimit.count()) + " s"
                    : std::string("cannot be opened");
    } else if (wayland_display != nullptr && *wayland_display != '\0') {
        line += "DISPLAY is not set (only WAYLAND_DISPLAY is)";
    } else {
        line += "DISPLAY is not set";
    }
    return line;
}

webshell::Builder early_start(ShellConfig& config) { return early_start(config, StartContext{}); }

webshell::Builder early_start(ShellConfig& config, StartContext context) {
    // Arguments given in the context are taken over; an empty list means the process's own are
    // read.
    std::vector<std::string> args = context.args.empty() ? process_args() : std::move(context.args);

    // Checked first: run_crash_watcher ends the process itself on every path, so a watcher launch
    // never reaches the shell's start.
    if (std::optional<std::uint32_t> owner = watch_owner_pid(args)) run_crash_watcher(*owner, args);
    if (wants_uninstall_report(args)) {
        report_uninstall(has_arg(args, "--silent"), has_arg(args, "--reinstall"), config.slug,
                         identifier_for_slug(config.slug), product_site(config.slug));
    }
    install_panic_hook();

    std::shared_ptr<platform::System> system =
        context.system ? std::move(context.system) : std::shared_ptr<platform::System>(platform::make_linux_system());
    if (autostart_switched_off(args, system->folders(), config.display_name)) webshell::end_process(0);

    // The data folder is chosen before anything else can fail: a panic from here on writes its entry there.
    const std::string identifier = identifier_for_slug(config.slug);
    DataFolderChoice data = choose_data_folder(system->folders(), identifier);
    // Published before the display check, so that a missing display is logged into this folder.
    publish_data_folder(data.folder);

    if (context.backend == webshell::Backend::Gtk) {
        if (const webshell::DisplayCheck display = webshell::check_display(); display != webshell::DisplayCheck::Open) {
            const std::string line = no_display_line(config.display_name, std::getenv("DISPLAY"),
                                                     std::getenv("WAYLAND_DISPLAY"), display);
            std::fprintf(stderr, "%s\n", line.c_str());
            append_app_log(data.folder, line);
            webshell::end_process(kNoDisplayExitCode);
        }
    }
    if (std::optional<std::uint32_t> predecessor = relaunch_after_pid(args)) {
        // A relaunch waits for the named earlier process to end before the single-instance guard
        // below is claimed.
        wait_for_process_exit(system->processes(), *predecessor);
    }
    // The single-instance guard decides before anything of this start's own is written or started: a launch
    // that another instance holds the guard against ends here.
    std::error_code no_cwd;
    // A failure to read the working directory is ignored and passes an empty one. When no guard
    // comes back, the builder gets no single-instance plugin.
    std::optional<webshell::SingleInstance> guard = webshell::claim_or_end(
        {.app_id = identifier, .folder = context.guard_folder},
        {.args = args, .cwd = std::filesystem::current_path(no_cwd).string()},
        config.display_name);
    // A restarted start is counted at once, so the crash-loop rule also ends a chain of restarts that each fail
    // before the application is set up.
    const bool crash_loop = record_restart(data.folder, args, system->clock().unix_now_secs());
    if (config.rename_from) {
        migrate_old_install(migration_system(*system), config.rename_from->first, config.rename_from->second,
                            config.display_name);
    }

    webshell::Builder builder;
    builder.backend(context.backend);
    builder.manage<ShellPlatform>(ShellPlatform{system});
    if (guard) {
        builder.plugin(webshell::single_instance_service(
            std::move(*guard), [](const webshell::AppHandle& app, webshell::LaunchInfo launch) {
                on_second_instance(app, std::move(launch.args), std::move(launch.cwd));
            }));
    }
    // The product's installed icon and desktop entry are both named after its slug.
    builder.manage<webshell::Notifier>(webshell::NotifierOptions{.app_name = std::string(config.display_name),
                                                                 .icon = std::string(config.slug),
                                                                 .desktop_entry = std::string(config.slug)});
    // URL opening needs no registration (webshell::open_url); the updater is not part of this build.

    published_identity.set(AppIdentity{std::string(config.slug), std::string(config.sdk_api_key)});

    // args and data are moved in here, so neither may be used after this call; the hooks are
    // copied from config.
    builder.plugin(shell_service(ShellServiceConfig{
        .tray_items = config.tray_items,
        .window = config.window,
        .slug = std::string(config.slug),
        .display_name = std::string(config.display_name),
        .menu_hook = config.menu_hook,
        .consent_hook = config.consent_hook,
        .daily_props_hook = config.daily_props_hook,
        .language_hook = config.language_hook,
        .save_hook = config.save_hook,
        .args = std::move(args),
        .redirect_output = context.redirect_output,
        .data = std::move(data),
        .crash_loop = crash_loop,
    }));
    return builder;
}

}  // namespace kelvra
