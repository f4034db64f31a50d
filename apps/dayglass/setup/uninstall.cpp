#include "uninstall.hpp"

#include <algorithm>

#include "files.hpp"
#include "processes.hpp"
#include "removal.hpp"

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

// What the install put below the data folder: the desktop entry and what its list names there. A listed path
// that an install never writes stays and is named in `failed`. Without a usable list, the icons a release
// installs.
std::vector<fs::path> installed_data_files(const Layout& layout, const std::function<void(const std::string&)>& say,
                                           std::vector<std::string>& failed) {
    std::vector<fs::path> files{layout.desktop_entry};
    auto add = [&](const fs::path& path) {
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    };
    auto listed = read_manifest(layout.manifest());
    if (!listed) {
        say("The list of installed files cannot be used (" + listed.error() +
            "); the icons a release installs are removed instead.");
        for (const fs::path& icon : release_icons()) add(layout.icon_theme / icon);
        return files;
    }
    for (const fs::path& path : *listed) {
        if (path == layout.link) continue;  // removed only when it is a link to the program
        if (layout.is_installed_file(path)) {
            add(path);
        } else {
            failed.push_back(path.string() + ": " + layout.manifest().filename().string() +
                             " lists it, but an install of Dayglass writes nothing there");
        }
    }
    return files;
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
    // The link in ~/.local/bin goes only when it is ours, a link to the program. Each part is reached from the
    // folder the install writes it into, as the install reaches that folder (through the user's own links above
    // it): the desktop entry from its folder, the icons from the icon theme without following a link in place of
    // a size or "apps" folder, and the program folder from ~/.local/lib, never through a link in its place.
    note(remove_link_below(layout.link.parent_path(), layout.link, layout.program));
    for (const fs::path& file : installed_data_files(layout, say, failed)) {
        note(remove_file_below(layout.written_into(file), file));
    }
    note(remove_folder_below(layout.lib_folder, layout.program_folder));
    if (failed.empty()) {
        say("Dayglass is removed; your recorded usage and settings are kept.");
    } else {
        const std::size_t named = std::min(failed.size(), kNotRemovedNamed);
        for (std::size_t i = 0; i < named; ++i) say("Not removed: " + failed[i]);
        if (failed.size() > named) {
            say("And " + std::to_string(failed.size() - named) + " more parts were not removed.");
        }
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
