// The processes the installer and the uninstaller deal with: running instances of the installed program,
// which they end in an orderly way before its files change, and the programs they start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/processes.hpp"

namespace dayglass::setup {

// The processes of this user that run `program`, also through links above it (the file's path as the kernel
// gives it, with every link resolved) and after its file was replaced or removed.
std::vector<std::uint32_t> instances_of(const std::filesystem::path& program, platform::Processes& processes);

struct Ended {
    std::vector<std::uint32_t> pids;  // every instance that was running
    std::size_t forced = 0;           // of those, how many had to be killed after `grace`
};

// Asks every instance of `program` to end (SIGTERM: the application's orderly exit saves what it recorded),
// waits up to `grace` for them, and kills those still running then.
Ended end_instances(const std::filesystem::path& program, platform::Processes& processes,
                    std::chrono::milliseconds grace);

// Starts a program detached from us, in a session of its own, with its standard streams on /dev/null; no
// shell is involved.
base::Status start_detached(const std::vector<std::string>& argv);

// start_detached, then a look at the program for `settle`: an error when it ended with a failure (or a
// signal) in that time, so that "it is running" is only said of a program that is. Ending with status 0 is
// success: a second start hands over to the instance that already runs and ends. While another process holds
// the single-instance guard of `guard_app_id` (the program's application identifier; empty: none), the start
// may first wait for that instance, to take the start, to end, or to be given up on: the look then lasts that
// much longer, so that a start that ends because the instance does not answer is not taken for a running one.
base::Status start_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds settle,
                             const std::string& guard_app_id = {});

// Runs a program and waits for its exit code, at most `limit` (then it is killed and an error given).
base::Result<int> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace dayglass::setup
