// Termination requests (SIGTERM, SIGINT, SIGHUP) as the event loop's owner sees them: relayed from the
// signal handler to a thread of the layer's own, which is never the event loop, so that a blocked loop cannot
// keep the process from ending.
#pragma once

#include <memory>

namespace webshell::detail {

class Core;

// From the application's build until its loop has ended, the three signals reach its terminate_on_signal on the thread
// "webshell-signals" (started with the first loop of the process). When that thread cannot be had, the
// signals keep the action they had.
void attach_termination_signals(const std::shared_ptr<Core>& core);
// `core`'s loop has ended or it is shut down: the signals get back the action they had before (nothing
// changes when another application has attached since).
void detach_termination_signals(const Core* core);

}  // namespace webshell::detail
