// The installer's work once its archive has been checked and unpacked: the program folder switched in one
// step, the link, icons and desktop entry, the installer's name among the per-user values, and the start of
// the application.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "layout.hpp"
#include "platform/processes.hpp"
#include "platform/user_store.hpp"

namespace dayglass::setup {

// The installer's switches, as a user or the application's updater gives them:
//   /S            quiet: no messages but errors, and no start of the application unless /R asks for it
//   /R            start the application afterwards
//   /ARGS a b...  the arguments after it go to that start
struct InstallRequest {
    std::filesystem::path unpacked;  // the unpacked archive: its "program" folder becomes the program folder
    std::string installer_name;      // the installer's own file name
    bool quiet = false;
    bool start = false;  // /R given
    std::vector<std::string> start_args;
    bool help = false;
};

// The helper's arguments: "--unpacked <folder> --installer-name <name>", then the user's switches.
base::Result<InstallRequest> parse_install_args(const std::vector<std::string>& args);

// How the installer reaches the outside world; tests replace the parts they watch.
struct InstallEnvironment {
    platform::Processes& processes;
    platform::UserStore& user_store;
    std::function<base::Status(const std::vector<std::string>& argv)> start;  // start_detached in the program
    std::chrono::milliseconds grace;  // for a running instance's orderly exit, before it is forced
    std::function<void(const std::string&)> progress;  // one line per step; quiet runs pass none
};

// Installs. On an error before the new program folder is complete in place, the previous installation is
// left as it was (and a running instance that was ended is started again).
base::Status install(const Layout& layout, const InstallRequest& request, const InstallEnvironment& env);

// The text "--help" shows.
std::string install_usage(std::string_view installer_name);

}  // namespace dayglass::setup
