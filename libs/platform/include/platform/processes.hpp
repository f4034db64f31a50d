// Processes: executable paths, liveness, waiting for an exit, starting and ending processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform {

enum class WaitOutcome {
    exited,          // the process ended (or had ended) while we watched it
    timed_out,       // still running when the time was up
    could_not_open,  // no such process, or it cannot be watched
};

class Processes {
public:
    virtual ~Processes() = default;

    // Full path of the process's executable; none when the process is gone or not readable.
    virtual std::optional<std::filesystem::path> image_path(std::uint32_t pid) = 0;
    // Full path of this process's executable.
    virtual base::Result<std::filesystem::path> self_exe() = 0;
    virtual std::uint32_t self_pid() = 0;
    // The process exists and has not ended (zombies have ended).
    virtual bool is_running(std::uint32_t pid) = 0;
    // Waits until the process ends, at most `timeout`.
    virtual WaitOutcome wait_for_exit(std::uint32_t pid, std::chrono::milliseconds timeout) = 0;
    // Starts argv[0] (a path, or a name looked up in PATH) with these arguments, detached from us: not our
    // child to reap, no shell involved. Gives its process id.
    virtual base::Result<std::uint32_t> spawn_detached(const std::vector<std::string>& argv) = 0;
    // Asks the process to end (SIGTERM).
    virtual base::Status terminate(std::uint32_t pid) = 0;
    // Ends the process at once (SIGKILL); it cannot refuse or delay it. Wait for the exit with wait_for_exit.
    virtual base::Status force_kill(std::uint32_t pid) = 0;
};

std::unique_ptr<Processes> make_linux_processes();

// The Linux spawn_detached, handing `pass_fd` (when not negative) to the program as its descriptor 3.
base::Result<std::uint32_t> spawn_detached_with_fd3(const std::vector<std::string>& argv, int pass_fd);

}  // namespace platform
