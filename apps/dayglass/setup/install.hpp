// The installer's work once its archive has been checked and unpacked: leftovers of interrupted installs
// removed, the program folder switched in one step, the link, icons and desktop entry with the list of them,
// the installer's name among the per-user values, and the start of the application.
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

// The installer's switches, as a user or the application's updater gives them (the installer's script answers
// "--help" itself):
//   /S            quiet: no messages but errors, and no start of the application unless /R asks for it
//   /R            start the application afterwards: the new one, or after a failure the one in place
//   /ARGS a b...  the arguments after it go to that start
struct InstallRequest {
    std::filesystem::path unpacked;  // the unpacked archive: its "program" folder becomes the program folder
    std::string installer_name;      // the installer's own file name
    bool quiet = false;
    bool start = false;  // /R given
    std::vector<std::string> start_args;
};

// The helper's arguments: "--unpacked <folder> --installer-name <name>", then the user's switches.
base::Result<InstallRequest> parse_install_args(const std::vector<std::string>& args);

// How the installer reaches the outside world; tests replace the parts they watch.
struct InstallEnvironment {
    platform::Processes& processes;
    platform::UserStore& user_store;
    // Starts the application; an error when it did not keep running (start_and_watch in the program).
    std::function<base::Status(const std::vector<std::string>& argv)> start;
    std::chrono::milliseconds grace;  // for a running instance's orderly exit, before it is forced
    std::function<void(const std::string&)> progress;  // one line per step; quiet runs pass none
    // With /R: the one line that says which installation was started, printed in quiet runs too (the updater
    // leaves it in the application's stderr.log).
    std::function<void(const std::string&)> outcome;
    std::filesystem::path temp_folder;  // where the installer's script keeps its archive
};

// Installs. On an error before the new installation is complete, the previous one is left (or put back) as it
// was; with /R, or when a running instance was ended, the installation in place is started again.
base::Status install(const Layout& layout, const InstallRequest& request, const InstallEnvironment& env);

}  // namespace dayglass::setup
