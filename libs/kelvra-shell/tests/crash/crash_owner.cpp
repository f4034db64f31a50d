// The crash watcher's test owner: started with a crash-log folder and a number of watchers, it starts them,
// says "watching" and then ends as its standard input tells it ("exit <code>" through exit(), "_exit <code>"
// without running any of its code on the way out, as the sharing library's fatal exit does, "end <code>" as
// the application ends itself, "signal <number>", or nothing until it is killed). Started with "--restarted" (by a watcher) it appends its arguments to the
// file named by CRASH_OWNER_STARTS and ends; with "--watch-owner=" it is a crash watcher.
#include "kelvra/crash.hpp"
#include "kelvra/early_start.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (std::optional<std::uint32_t> owner = kelvra::watch_owner_pid(args)) kelvra::run_crash_watcher(*owner, args);
    if (kelvra::started_restarted(args)) {
        if (const char* starts = std::getenv("CRASH_OWNER_STARTS")) {
            std::ofstream out(starts, std::ios::app);
            for (std::size_t i = 1; i < args.size(); ++i) out << (i > 1 ? " " : "") << args[i];
            out << '\n';
        }
        return 0;
    }
    if (args.size() != 3) return 64;
    for (int i = 0; i < std::stoi(args[2]); ++i) {
        if (base::Status started = kelvra::start_crash_watcher(args[1]); !started) {
            std::cerr << started.error() << '\n';
            return 70;
        }
    }
    std::cout << "watching" << std::endl;
    std::string command;
    if (!std::getline(std::cin, command)) pause();
    const std::size_t space = command.find(' ');
    const int number = space == std::string::npos ? 0 : std::stoi(command.substr(space + 1));
    if (command.starts_with("exit ")) std::exit(number);
    if (command.starts_with("_exit ")) _exit(number);
    if (command.starts_with("end ")) {
        kelvra::mark_expected_exit(number);
        _exit(number);
    }
    if (command.starts_with("signal ")) ::raise(number);
    pause();
    return 0;
}
