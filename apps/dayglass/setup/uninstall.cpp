#include "uninstall.hpp"

#include <algorithm>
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

// Adds what the install put outside the program folder to `files` (which holds the link and the desktop
// entry): the install's list, or for installations made before the list existed the icons that their program
// folder ships. Only paths at the install's own places are taken.
base::Status add_installed_files(const Layout& layout, std::vector<fs::path>& files) {
    auto add = [&](const fs::path& path) {
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    };
    if (auto listed = read_manifest(layout.manifest())) {
        for (const fs::path& path : *listed)
            if (layout.is_integration_path(path)) add(path);
        return {};
    }
    const fs::path shipped = layout.shipped_icons();
    std::error_code ec;
    if (!fs::is_directory(shipped, ec)) {
        return base::Error{"cannot tell which icons the install added: neither " + layout.manifest().string() +
                           " nor " + shipped.string() + " is there"};
    }
    for (auto it = fs::recursive_directory_iterator(shipped, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) add(layout.icon_theme / it->path().lexically_relative(shipped));
    }
    if (ec) return base::Error{"cannot read the icons in " + shipped.string() + ": " + ec.message()};
    return {};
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
    std::vector<std::string> failed;
    auto note = [&](base::Status step) {
        if (!step) failed.push_back(step.error());
    };

    // The running program ends first, so that the report is the only process using the analytics files.
    const Ended ended = end_instances(layout.program, env.processes, env.grace);
    if (!ended.pids.empty()) say("Closed the running Dayglass.");

    std::vector<std::string> report{layout.program.string(), "--report-uninstall"};
    if (request.silent) report.emplace_back("--silent");
    if (request.reinstall) report.emplace_back("--reinstall");
    if (auto reported = env.run(report); !reported) {
        say("The uninstall report did not run: " + reported.error());
    } else {
        say("Uninstall report done (exit code " + std::to_string(*reported) + ").");
    }

    for (std::string& line : remove_leftovers(layout.lib_folder, env.temp_folder)) failed.push_back(std::move(line));
    note(remove_file(layout.autostart_entry));
    std::vector<fs::path> files{layout.link, layout.desktop_entry};
    note(add_installed_files(layout, files));
    for (const fs::path& file : files) {
        if (file == layout.link && !link_is_ours(layout)) continue;
        note(remove_file(file));
    }
    std::error_code ec;
    fs::remove_all(layout.program_folder, ec);
    if (ec) note(base::Error{"cannot remove " + layout.program_folder.string() + ": " + ec.message()});
    if (failed.empty()) {
        say("Dayglass is removed; your recorded usage and settings are kept.");
    } else {
        for (const std::string& line : failed) say("Not removed: " + line);
    }

    if (!request.silent && !request.reinstall) {
        // Only a web address is opened: the value is the report's, but any program of the user could change it.
        const std::optional<std::string> bye = env.user_store.read_string(app_key(), "ByeUrl");
        if (bye && bye->starts_with("https://")) {
            if (auto opened = env.open_url(*bye); !opened) say("Could not open " + *bye + ": " + opened.error());
        }
    }
    if (!failed.empty()) {
        return base::Error{std::to_string(failed.size()) + " part(s) of the installation could not be removed (" +
                           failed.front() + (failed.size() > 1 ? ", ..." : "") + ")"};
    }
    return {};
}

}  // namespace dayglass::setup
