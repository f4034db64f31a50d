// The uninstall program: ends a running instance, reports the removal through the application, removes the
// program folder, the link, the desktop entry and the icons the install listed (only where an install writes
// them), the autostart entry and what interrupted installs left, keeps the user's data, and after an
// interactive uninstall opens the farewell page that the report left among the per-user values.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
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
    std::filesystem::path temp_folder;  // where interrupted installs may have left their archives
};

// How many of the parts that could not be removed an uninstall names one by one; a line counts the others.
inline constexpr std::size_t kNotRemovedNamed = 20;

// Uninstalls; every step is tried, the parts that could not be removed are said through `progress` (the first
// kNotRemovedNamed by name), and then an error counts them.
base::Status uninstall(const Layout& layout, const UninstallRequest& request, const UninstallEnvironment& env);

std::string uninstall_usage();

}  // namespace dayglass::setup
