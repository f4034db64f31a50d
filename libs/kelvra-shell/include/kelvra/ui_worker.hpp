// The UI worker "kelvra-ui": one thread that runs window and tray jobs in the order they were queued, so that
// handlers on the event-loop thread never wait for the event loop themselves.
#pragma once

#include "webshell/unique_function.hpp"

namespace webshell {
class AppHandle;
}

namespace kelvra {

// A one-shot action that owns what it needs (a copy of the application handle and its inputs).
using UiJob = webshell::UniqueFunction<void()>;

// Hands the job to the worker, starting the worker when this is the first job of the process. Never waits.
void queue_ui_job(const webshell::AppHandle& app, UiJob job);

}  // namespace kelvra
