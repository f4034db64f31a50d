#include "uninstall.hpp"

#include <system_error>

#include "files.hpp"
#include "processes.hpp"

namespace dayglass::setup {

namespace fs = std::filesystem;

base::Result<UninstallRequest> parse_uninstall_args(const std::vector<std::string>& args) {
    UninstallRequest request;
    for (const std::string& arg : args) {
        if (arg == "--silent") {
            request.silent = true;
        } else if (arg == "--reinstall") {
            request.reinstall = true;
        } else if (arg == "--help" || arg == "-h") {
            request.help = true;
        } else {
            return base::Error{"unknown switch \"" + arg + "\" (--help lists the switches)"};
        }
    }
    return request;
}

std::string uninstall_usage() {
    return "Usage: uninstall [--silent] [--reinstall]\n"
           "Removes Dayglass from this user's ~/.local; the recorded usage and settings are kept.\n"
           "  --silent     no farewell page afterwards\n"
           "  --reinstall  removed only to be installed again; no farewell page\n";
}

namespace {

// Icons that the installation put into the user's theme: those the program folder ships.
std::vector<fs::path> installed_icons(const Layout& layout) {
    std::vector<fs::path> icons;
    const fs::path shipped = layout.shipped_icons();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(shipped, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) icons.push_back(layout.icon_theme / it->path().lexically_relative(shipped));
    }
    return icons;
}

// The link, when it is ours: a symbolic link to the installed program.
bool link_is_ours(const Layout& layout) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(layout.link, ec)) && fs::read_symlink(layout.link, ec) == layout.program;
}

}  // namespace

base::Status uninstall(const Layout& layout, const UninstallRequest& request, const UninstallEnvironment& env) {
    auto say = [&](const std::string& line) {
        if (env.progress) env.progress(line);
    };
    base::Status result;
    auto note = [&](base::Status step) {
        if (!step && result) result = std::move(step);
    };

    std::vector<std::string> report{layout.program.string(), "--report-uninstall"};
    if (request.silent) report.emplace_back("--silent");
    if (request.reinstall) report.emplace_back("--reinstall");
    if (auto reported = env.run(report); !reported) {
        say("The uninstall report did not run: " + reported.error());
    } else {
        say("Uninstall report done (exit code " + std::to_string(*reported) + ").");
    }

    const Ended ended = end_instances(layout.program, env.processes, env.grace);
    if (!ended.pids.empty()) say("Closed the running Dayglass.");

    note(remove_file(layout.autostart_entry));
    note(remove_file(layout.desktop_entry));
    for (const fs::path& icon : installed_icons(layout)) note(remove_file(icon));
    if (link_is_ours(layout)) note(remove_file(layout.link));
    std::error_code ec;
    fs::remove_all(layout.program_folder, ec);
    if (ec) note(base::Error{"cannot remove " + layout.program_folder.string() + ": " + ec.message()});
    if (result) say("Dayglass is removed; your recorded usage and settings are kept.");

    if (!request.silent && !request.reinstall) {
        // Only a web address is opened: the value is the report's, but any program of the user could change it.
        const std::optional<std::string> bye = env.user_store.read_string(app_key(), "ByeUrl");
        if (bye && bye->starts_with("https://")) {
            if (auto opened = env.open_url(*bye); !opened) say("Could not open " + *bye + ": " + opened.error());
        }
    }
    return result;
}

}  // namespace dayglass::setup
