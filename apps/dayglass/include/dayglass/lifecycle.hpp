// The app's setup and exit: load today's record, register the state, prune, start tracking; save at exit.
#pragma once

#include "base/result.hpp"
#include "dayglass/host.hpp"

namespace dayglass {

// Builds and registers TrackerState with today's record (an earlier registration stays), prunes history and
// starts the tracker thread. An error means the thread could not be started.
base::Status setup_tracker(Host& host);

// At the event loop's exit: saves today's record when it has unsaved changes.
void save_at_exit(Host& host);

}  // namespace dayglass
