// The uninstall program, installed beside the application as "uninstall".
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "lock.hpp"
#include "platform/system.hpp"
#include "processes.hpp"
#include "uninstall.hpp"
#include "webshell/opener.hpp"

// How long a running Dayglass may take for its orderly exit, and the uninstall report at most.
constexpr std::chrono::seconds kGrace{15};
constexpr std::chrono::seconds kReportLimit{10};

int main(int argc, char** argv) {
    using namespace dayglass::setup;
    auto request = parse_uninstall_args(std::vector<std::string>(argv + 1, argv + argc));
    if (!request) {
        std::cerr << "Dayglass uninstall: " << request.error() << "\n";
        return 2;
    }
    if (request->help) {
        std::cout << uninstall_usage();
        return 0;
    }
    const auto folders = platform::make_linux_folders();
    auto layout = user_layout(home_folder(), *folders);
    if (!layout) {
        std::cerr << "Dayglass uninstall: " << layout.error() << "\n";
        return 1;
    }
    // One installer or uninstaller at a time changes the installation.
    auto lock = SetupLock::acquire(folders->runtime() / ("dayglass-setup-" + std::to_string(getuid()) + ".lock"));
    if (!lock) {
        std::cerr << "Dayglass uninstall: " << lock.error() << "\n";
        return 1;
    }
    const auto processes = platform::make_linux_processes();
    const auto store = platform::make_linux_user_store(*folders);
    UninstallEnvironment env{*processes,
                             *store,
                             [](const std::vector<std::string>& report) { return run_and_wait(report, kReportLimit); },
                             webshell::open_url,
                             kGrace,
                             [](const std::string& line) { std::cout << line << std::endl; }};
    if (auto removed = uninstall(*layout, *request, env); !removed) {
        std::cerr << "Dayglass uninstall: " << removed.error() << "\n";
        return 1;
    }
    return 0;
}
