#include "install.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "context.hpp"
#include "desktop_entry.hpp"
#include "files.hpp"
#include "processes.hpp"
#include "removal.hpp"

namespace dayglass::setup {

namespace fs = std::filesystem;

base::Result<InstallRequest> parse_install_args(const std::vector<std::string>& args) {
    InstallRequest request;
    std::size_t i = 0;
    for (; i + 1 < args.size(); i += 2) {
        if (args[i] == "--unpacked") {
            request.unpacked = args[i + 1];
        } else if (args[i] == "--installer-name") {
            request.installer_name = args[i + 1];
        } else {
            break;
        }
    }
    if (request.unpacked.empty() || request.installer_name.empty()) {
        return base::Error{"the installer's helper needs --unpacked and --installer-name"};
    }
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "/S") {
            request.quiet = true;
        } else if (arg == "/R") {
            request.start = true;
        } else if (arg == "/ARGS") {
            request.start_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else {
            return base::Error{"unknown switch \"" + arg + "\" (--help lists the switches)"};
        }
    }
    return request;
}

namespace {

void say(const InstallEnvironment& env, const std::string& line) {
    if (env.progress) env.progress(line);
}

// The unpacked program folder holds what an installation needs.
base::Status check_unpacked(const fs::path& program_folder) {
    for (const char* name : {"dayglass", "uninstall"}) {
        const fs::path file = program_folder / name;
        if (::access(file.c_str(), X_OK) != 0)
            return base::Error{"the installer is incomplete: " + file.string() + " is missing"};
    }
    return {};
}

// Copies the release's icons that the shipped theme folder holds into the user's theme folder; adds each to
// `placed`.
base::Status install_icons(const fs::path& shipped, const fs::path& theme, std::vector<fs::path>& placed) {
    for (const fs::path& name : release_icons()) {
        std::error_code ec;
        if (!fs::is_regular_file(shipped / name, ec)) continue;
        const fs::path icon = theme / name;
        if (auto copied = copy_file_atomic(shipped / name, icon); !copied) return copied;
        placed.push_back(icon);
    }
    // Icon caches and file managers notice new icons by the theme folder's change time.
    std::error_code ec;
    fs::last_write_time(theme, fs::file_time_type::clock::now(), ec);
    return {};
}

// Everything of the installation that lives outside the program folder, from the folder now in place, and the
// list of it in that folder.
base::Status install_integration(const Layout& layout, const InstallRequest& request, const InstallEnvironment& env,
                                 std::vector<fs::path>& placed) {
    if (auto linked = replace_symlink(layout.program, layout.link); !linked) return linked;
    placed.push_back(layout.link);
    if (auto icons = install_icons(layout.shipped_icons(), layout.icon_theme, placed); !icons) return icons;
    auto shipped = read_file(layout.shipped_desktop_entry());
    if (!shipped) return base::Error{shipped.error()};
    auto entry = installed_desktop_entry(*shipped, layout.program);
    if (!entry) return base::Error{entry.error()};
    if (auto written = write_file_atomic(layout.desktop_entry, *entry); !written) return written;
    placed.push_back(layout.desktop_entry);
    if (auto listed = write_manifest(layout.manifest(), placed); !listed) return listed;
    if (auto stored = env.user_store.write_string(app_key(), "InstallerName", request.installer_name); !stored) {
        return base::Error{"cannot record the installer's name: " + stored.error()};
    }
    return {};
}

// What the previous installation's list names and this one no longer puts there (an icon size a release
// dropped) goes, reached as the uninstall program reaches it: through the user's own links above the folder the
// install writes it into, never through a link below that folder.
void remove_dropped(const Layout& layout, const fs::path& previous_folder, const std::vector<fs::path>& placed) {
    auto previous = read_manifest(previous_folder / layout.manifest().filename());
    if (!previous) return;
    for (const fs::path& path : *previous) {
        if (!layout.is_installed_file(path) || path == layout.link) continue;
        if (std::find(placed.begin(), placed.end(), path) == placed.end()) {
            (void)remove_file_below(layout.written_into(path), path);
        }
    }
}

// Ends a running instance, switches the program folder and installs the rest; on an error the previous
// installation is back in place. `ended` tells which instances were ended.
base::Status replace_installation(const Layout& layout, const InstallRequest& request, const InstallEnvironment& env,
                                  Ended& ended) {
    const fs::path staged = request.unpacked / "program";
    if (auto complete = check_unpacked(staged); !complete) return complete;

    ended = end_instances(layout.program, env.processes, env.grace);
    if (!ended.pids.empty()) {
        say(env, "Closed the running Dayglass" + std::string(ended.forced > 0 ? " (it had to be forced)" : "") + ".");
    }
    auto switched = switch_folder(staged, layout.program_folder);
    if (!switched) return base::Error{switched.error()};
    std::vector<fs::path> placed;
    if (auto integrated = install_integration(layout, request, env, placed); !integrated) {
        // The previous folder goes back in place, and the link, icons and desktop entry, which name the same
        // paths, serve it again. Without a previous installation the new folder and its entries go.
        if (*switched) {
            (void)switch_folder(staged, layout.program_folder);
        } else {
            std::error_code ec;
            fs::rename(layout.program_folder, staged, ec);
            (void)remove_file(layout.link);
            (void)remove_file(layout.desktop_entry);
        }
        return integrated;
    }
    if (*switched) remove_dropped(layout, staged, placed);
    return {};
}

}  // namespace

base::Status install(const Layout& layout, const InstallRequest& request, const InstallEnvironment& env) {
    for (const std::string& line : remove_leftovers(layout.lib_folder, env.temp_folder, request.unpacked)) {
        say(env, "A leftover of an earlier install stays: " + line);
    }
    // With /R the outcome is said even in a quiet run: the updater keeps it in the application's log.
    auto tell = [&](const std::string& line) {
        if (request.start && env.outcome) env.outcome(line);
        else say(env, line);
    };

    Ended ended;
    const base::Status replaced = replace_installation(layout, request, env, ended);
    if (!replaced) {
        // The installation in place (the previous one, put back) runs again when /R asks for a start or a
        // running one was ended, so that a failed update does not leave the user without the program.
        if (!request.start && ended.pids.empty()) return replaced;
        if (::access(layout.program.c_str(), X_OK) != 0) {
            tell("The install failed and no earlier Dayglass is installed; nothing was started.");
            return replaced;
        }
        std::vector<std::string> argv{layout.program.string()};
        if (request.start) argv.insert(argv.end(), request.start_args.begin(), request.start_args.end());
        else argv.emplace_back("--autostart");
        const base::Status started = env.start(argv);
        tell(started ? "The install failed and was rolled back; the Dayglass installed before was started again."
                     : "The install failed and was rolled back; the Dayglass installed before did not start: " +
                           started.error());
        return replaced;
    }
    say(env, "Dayglass " + std::string(kVersion) + " is installed in " + layout.program_folder.string() + ".");

    if (request.start || !request.quiet) {
        std::vector<std::string> argv{layout.program.string()};
        if (request.start) argv.insert(argv.end(), request.start_args.begin(), request.start_args.end());
        if (auto started = env.start(argv); !started) return base::Error{"installed, but " + started.error()};
        say(env, "Dayglass is running: find it in the tray.");
        if (request.start && env.outcome) env.outcome("The install succeeded; the new Dayglass was started.");
    }
    return {};
}

}  // namespace dayglass::setup
