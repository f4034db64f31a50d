#include "install.hpp"

#include <unistd.h>

#include <system_error>

#include "context.hpp"
#include "desktop_entry.hpp"
#include "files.hpp"
#include "processes.hpp"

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
        } else if (arg == "--help" || arg == "-h" || arg == "/?") {
            request.help = true;
        } else {
            return base::Error{"unknown switch \"" + arg + "\" (--help lists the switches)"};
        }
    }
    return request;
}

std::string install_usage(std::string_view installer_name) {
    const std::string usage = "Usage: " + std::string(installer_name) + " [/S] [/R] [/ARGS <arguments>...]\n";
    return usage + "Installs Dayglass " + std::string(kVersion) + " for this user into ~/.local, without\n" +
           "administrator rights. A running Dayglass is closed first and started again afterwards.\n"
           "  /S     quiet: print nothing but errors, and do not start Dayglass unless /R is given\n"
           "  /R     start Dayglass afterwards\n"
           "  /ARGS  everything after it is passed to Dayglass when it is started\n";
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

// Copies every icon of the shipped theme folder into the user's theme folder.
base::Status install_icons(const fs::path& shipped, const fs::path& theme) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(shipped, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const fs::path relative = it->path().lexically_relative(shipped);
        if (auto copied = copy_file_atomic(it->path(), theme / relative); !copied) return copied;
    }
    if (ec) return base::Error{"cannot read the icons in " + shipped.string() + ": " + ec.message()};
    // Icon caches and file managers notice new icons by the theme folder's change time.
    fs::last_write_time(theme, fs::file_time_type::clock::now(), ec);
    return {};
}

// Everything of the installation that lives outside the program folder, from the folder now in place.
base::Status install_integration(const Layout& layout, const InstallRequest& request, const InstallEnvironment& env) {
    if (auto linked = replace_symlink(layout.program, layout.link); !linked) return linked;
    if (auto icons = install_icons(layout.shipped_icons(), layout.icon_theme); !icons) return icons;
    auto shipped = read_file(layout.shipped_desktop_entry());
    if (!shipped) return base::Error{shipped.error()};
    auto entry = installed_desktop_entry(*shipped, layout.program);
    if (!entry) return base::Error{entry.error()};
    if (auto written = write_file_atomic(layout.desktop_entry, *entry); !written) return written;
    if (auto stored = env.user_store.write_string(app_key(), "InstallerName", request.installer_name); !stored) {
        return base::Error{"cannot record the installer's name: " + stored.error()};
    }
    return {};
}

}  // namespace

base::Status install(const Layout& layout, const InstallRequest& request, const InstallEnvironment& env) {
    const fs::path staged = request.unpacked / "program";
    if (auto complete = check_unpacked(staged); !complete) return complete;

    const Ended ended = end_instances(layout.program, env.processes, env.grace);
    if (!ended.pids.empty()) {
        say(env, "Closed the running Dayglass" + std::string(ended.forced > 0 ? " (it had to be forced)" : "") + ".");
    }
    // After a failure the previous installation is what runs again.
    auto restart_previous = [&] {
        if (!ended.pids.empty() && ::access(layout.program.c_str(), X_OK) == 0) {
            (void)env.start({layout.program.string(), "--autostart"});
        }
    };

    auto switched = switch_folder(staged, layout.program_folder);
    if (!switched) {
        restart_previous();
        return base::Error{switched.error()};
    }
    if (auto integrated = install_integration(layout, request, env); !integrated) {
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
        restart_previous();
        return base::Error{integrated.error()};
    }
    say(env, "Dayglass " + std::string(kVersion) + " is installed in " + layout.program_folder.string() + ".");

    if (request.start || !request.quiet) {
        std::vector<std::string> argv{layout.program.string()};
        if (request.start) argv.insert(argv.end(), request.start_args.begin(), request.start_args.end());
        if (auto started = env.start(argv); !started) return base::Error{"installed, but " + started.error()};
        say(env, "Dayglass is running: find it in the tray.");
    }
    return {};
}

}  // namespace dayglass::setup
