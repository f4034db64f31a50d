// The installer's helper, run by the self-extracting installer's script from the unpacked archive, under the
// setup lock that the script holds.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "context.hpp"
#include "install.hpp"
#include "processes.hpp"
#include "session.hpp"

// How long a running Dayglass may take for its orderly exit (it saves today's record and ends sharing), and
// how long a started one is watched before it counts as running.
constexpr std::chrono::seconds kGrace{15};
constexpr std::chrono::seconds kSettle{2};

// Exit status 2: stopped before anything was changed or started (the script then starts the installation in
// place when /R asks for a start); 1: the install failed, and the helper said what it started.
int main(int argc, char** argv) {
    using namespace dayglass::setup;
    auto request = parse_install_args(std::vector<std::string>(argv + 1, argv + argc));
    if (!request) {
        std::cerr << "Dayglass setup: " << request.error() << "\n";
        return 2;
    }
    auto session = open_session(Locking::held_by_caller);
    if (!session) {
        std::cerr << "Dayglass setup: " << session.error() << "\n";
        return 2;
    }
    auto start = [](const std::vector<std::string>& program) {
        return start_and_watch(program, kSettle, std::string(dayglass::kIdentifier));
    };
    InstallEnvironment env{*session->processes, *session->user_store, start, kGrace, {}, {}, temp_folder()};
    if (!request->quiet) env.progress = [](const std::string& line) { std::cout << line << std::endl; };
    env.outcome = [](const std::string& line) { std::cerr << "Dayglass setup: " << line << std::endl; };
    if (auto installed = install(session->layout, *request, env); !installed) {
        std::cerr << "Dayglass setup: " << installed.error() << "\n";
        return 1;
    }
    return 0;
}
