// Pieces the crash capture's files share among themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelvra::detail {

// Registers the handler that runs in the process's own exit path (the exit watch and the report to crash
// watchers), once per process.
void install_exit_handler();

// The running executable's path; none when it cannot be read.
std::optional<std::filesystem::path> own_executable();

// Starts "<exe> --autostart --restarted --relaunch-after=<predecessor>", detached; failures are ignored.
void start_hidden_instance(const std::filesystem::path& exe, std::uint32_t predecessor);

}  // namespace kelvra::detail
