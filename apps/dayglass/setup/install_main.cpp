// The installer's helper, run by the self-extracting installer's script from the unpacked archive.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "install.hpp"
#include "processes.hpp"
#include "session.hpp"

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
    auto session = open_session();
    if (!session) {
        std::cerr << "Dayglass setup: " << session.error() << "\n";
        return 1;
    }
    InstallEnvironment env{*session->processes, *session->user_store, start_detached, kGrace, {}};
    if (!request->quiet) env.progress = [](const std::string& line) { std::cout << line << std::endl; };
    if (auto installed = install(session->layout, *request, env); !installed) {
        std::cerr << "Dayglass setup: " << installed.error() << "\n";
        return 1;
    }
    return 0;
}
