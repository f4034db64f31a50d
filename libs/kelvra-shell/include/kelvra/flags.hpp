// Process-wide flags: each starts false and is only ever set. Read without a lock from any thread (the
// process-exit watch, the hang watchdog, the update loop).
#pragma once

#include <atomic>

namespace kelvra {

// The application is ending on its own request (Exit, or an installer about to run).
inline std::atomic<bool> app_exiting{false};
// The coming end of the process is intended: the exit watch neither logs a crash nor relaunches.
inline std::atomic<bool> expected_exit{false};
// Set once the event loop is ready; before that no exit counts as a crash.
inline std::atomic<bool> exit_watch_armed{false};
// An update installer has been started.
inline std::atomic<bool> installer_launched{false};

}  // namespace kelvra
