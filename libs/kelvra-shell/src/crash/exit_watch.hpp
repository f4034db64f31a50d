// The exit path's handler, shared by the exit watch and the crash watcher's status channel.
#pragma once

namespace kelvra::detail {

// Registers the handler that runs in the process's own exit path, once per process.
void install_exit_handler();

}  // namespace kelvra::detail
