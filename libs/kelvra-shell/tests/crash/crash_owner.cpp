// The crash watcher's test owner: started with a crash-log folder and a number of watchers, it starts them,
// says "watching" and then ends as its standard input tells it ("exit <code>" through exit(), "_exit <code>"
// without running any of its code on the way out, as the sharing library's fatal exit does, "end <code>" as
// the application ends itself, "terminate" as the watchdog ends it, "stall" as a termination request ends an
// event loop that is stuck, "signal <number>", or nothing until it is killed). Started with "--restarted" (by
// a watcher) it appends its arguments to the file named by CRASH_OWNER_STARTS and ends; with "--watch-owner="
// it is a crash watcher.
#include "kelvra/crash.hpp"
#include "kelvra/early_start.hpp"
#include "kelvra/run_events.hpp"
#include "kelvra/shell.hpp"
#include "webshell/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The shell's handling of a termination request with an event loop that never begins its exit: after the
// grace the request's own thread ends the process.
[[noreturn]] void stall_on_termination(const std::filesystem::path& data_dir) {
    webshell::Builder builder;
    builder.backend(webshell::Backend::Headless);
    builder.plugin(webshell::Service{
        .name = "owner",
        .commands = {},
        .setup = {},
        .on_run_event =
            [](const webshell::AppHandle&, const webshell::RunEvent& event) {
                if (event.kind != webshell::RunEvent::Kind::Ready) return;
                ::kill(::getpid(), SIGTERM);
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the loop is stuck for good
            },
        .on_termination = kelvra::termination_handler,
    });
    auto app = builder.build(webshell::AppConfig{});
    if (!app) std::_Exit(71);
    app->handle().manage<kelvra::Shell>(data_dir, kelvra::SettingsLoad{data_dir / "settings.json", {}, std::nullopt},
                                        kelvra::ConsentLoad{data_dir / "consent.json", std::nullopt, std::nullopt});
    (void)app->run();
    std::_Exit(72);
}

}  // namespace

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
    if (command == "terminate") kelvra::terminate_self();
    if (command == "stall") stall_on_termination(args[1]);
    if (command.starts_with("signal ")) ::raise(number);
    pause();
    return 0;
}
