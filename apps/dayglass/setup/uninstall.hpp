// The uninstall program: reports the removal through the application, ends a running instance, removes the
// program folder, link, desktop entry, icons and autostart entry, keeps the user's data, and after an
// interactive uninstall opens the farewell page that the report left among the per-user values.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "layout.hpp"
#include "platform/processes.hpp"
#include "platform/user_store.hpp"

namespace dayglass::setup {

struct UninstallRequest {
    bool silent = false;     // --silent: no questions, no farewell page
    bool reinstall = false;  // --reinstall: removed to be installed again; no farewell page
    bool help = false;
};

base::Result<UninstallRequest> parse_uninstall_args(const std::vector<std::string>& args);

struct UninstallEnvironment {
    platform::Processes& processes;
    platform::UserStore& user_store;
    std::function<base::Result<int>(const std::vector<std::string>& argv)> run;  // run_and_wait in the program
    std::function<base::Status(std::string_view url)> open_url;                  // the desktop's browser
    std::chrono::milliseconds grace;
    std::function<void(const std::string&)> progress;
};

// Uninstalls; every step is tried, and the first error (if any) is returned after all of them.
base::Status uninstall(const Layout& layout, const UninstallRequest& request, const UninstallEnvironment& env);

std::string uninstall_usage();

}  // namespace dayglass::setup
