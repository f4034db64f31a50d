// The uninstall program, installed beside the application as "uninstall".
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "processes.hpp"
#include "session.hpp"
#include "uninstall.hpp"
#include "webshell/opener.hpp"

// How long a running Dayglass may take for its orderly exit, and the uninstall report at most.
constexpr std::chrono::seconds kGrace{15};
constexpr std::chrono::seconds kReportLimit{10};

int main(int argc, char** argv) {
    using namespace dayglass::setup;
    // The switches follow the program name. An unknown switch ends with exit code 2 before any
    // session is opened or anything is touched.
    auto request = parse_uninstall_args(std::vector<std::string>(argv + 1, argv + argc));
    if (!request) {
        std::cerr << "Dayglass uninstall: " << request.error() << "\n";
        return 2;
    }
    // --help wins over any other switch given with it, prints the usage and exits 0 without
    // removing anything.
    if (request->help) {
        std::cout << uninstall_usage();
        return 0;
    }
    // If no session can be opened, the program ends with exit code 1 and nothing is removed.
    auto session = open_session(Locking::take);
    if (!session) {
        std::cerr << "Dayglass uninstall: " << session.error() << "\n";
        return 1;
    }
    // The report is run through run_and_wait, bounded by kReportLimit. Progress lines use
    // std::endl so each one shows as soon as it is said.
    auto report = [](const std::vector<std::string>& argv) { return run_and_wait(argv, kReportLimit); };
    auto say = [](const std::string& line) { std::cout << line << std::endl; };
    const UninstallEnvironment env{*session->processes, *session->user_store, report, webshell::open_url, kGrace, say,
                                   temp_folder()};
    // Every step is tried inside uninstall. Any part left behind makes the exit code 1, with the
    // count and the first part on stderr.
    if (auto removed = uninstall(session->layout, *request, env); !removed) {
        std::cerr << "Dayglass uninstall: " << removed.error() << "\n";
        return 1;
    }
    return 0;
}
