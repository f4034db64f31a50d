// System events (resume, unlock, network change, clock jump) for the sharing controller.
#pragma once

namespace webshell {
class AppHandle;
}

namespace kelvra {

// Starts the system-event threads once per process; later calls do nothing. Returns whether this call
// started them. No listener exists in this build, so no thread is started.
bool start_event_threads_once(const webshell::AppHandle& app);

}  // namespace kelvra
