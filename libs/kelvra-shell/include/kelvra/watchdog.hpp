// The main-thread hang watchdog as the run events start it.
#pragma once

namespace webshell {
class AppHandle;
}

namespace kelvra {

// Starts the probe and the "kelvra-watchdog" thread on the first call of the process; later calls do nothing.
// Returns whether this call was the first. The watchdog itself is not part of this build: nothing starts.
bool start_watchdog_once(const webshell::AppHandle& app);

}  // namespace kelvra
