// The installer's helper, run by the self-extracting installer's script from the unpacked archive.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "install.hpp"
#include "lock.hpp"
#include "platform/system.hpp"
#include "processes.hpp"

// How long a running Dayglass may take for its orderly exit (it saves today's record and ends sharing).
constexpr std::chrono::seconds kGrace{15};

int main(int argc, char** argv) {
    using namespace dayglass::setup;
    auto request = parse_install_args(std::vector<std::string>(argv + 1, argv + argc));
    if (!request) {
        std::cerr << "Dayglass setup: " << request.error() << "\n";
        return 2;
    }
    if (request->help) {
        std::cout << install_usage(request->installer_name);
        return 0;
    }
    const auto folders = platform::make_linux_folders();
    auto layout = user_layout(home_folder(), *folders);
    if (!layout) {
        std::cerr << "Dayglass setup: " << layout.error() << "\n";
        return 1;
    }
    // One installer or uninstaller at a time changes the installation.
    auto lock = SetupLock::acquire(folders->runtime() / ("dayglass-setup-" + std::to_string(getuid()) + ".lock"));
    if (!lock) {
        std::cerr << "Dayglass setup: " << lock.error() << "\n";
        return 1;
    }
    const auto processes = platform::make_linux_processes();
    const auto store = platform::make_linux_user_store(*folders);
    InstallEnvironment env{*processes, *store, start_detached, kGrace, {}};
    if (!request->quiet) env.progress = [](const std::string& line) { std::cout << line << std::endl; };
    if (auto installed = install(*layout, *request, env); !installed) {
        std::cerr << "Dayglass setup: " << installed.error() << "\n";
        return 1;
    }
    return 0;
}
