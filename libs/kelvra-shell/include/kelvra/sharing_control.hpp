// Starting and stopping bandwidth sharing: the sharing controller's thread "kelvra-sharing" per start, and the
// bounded stop.
#pragma once

namespace webshell {
class AppHandle;
}

namespace kelvra {

struct Sharing;

// Without a built-in API key logs that sharing is disabled and leaves the state off. Otherwise registers the
// system-event listener (once per process), begins a new generation in the state "starting" and starts its
// controller thread; the controller of the previous generation ends at its next check and shuts its client
// down. A thread that cannot be started is logged.
void start_sharing(const webshell::AppHandle& app, Sharing& record);
// Ends the controller's generation, shuts the SDK client down (waiting at most about 5 s), then, unless a
// start came meanwhile, removes the owner record when it names this process and sets the state off.
void stop_sharing(const webshell::AppHandle& app, Sharing& record);

}  // namespace kelvra
