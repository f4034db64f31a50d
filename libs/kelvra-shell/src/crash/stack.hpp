// Return addresses of a thread: the calling one, or the main thread interrupted by a real-time signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace kelvra::detail {

// Installs the handler that records the interrupted thread's return addresses and loads the unwinder, so
// that the handler never loads code. Once per process, before the first capture_thread_stack.
void prepare_thread_stack_capture();

// At most 32 return addresses of thread `tid` of this process; none when they do not arrive by `deadline`.
// One capture at a time.
std::optional<std::vector<void*>> capture_thread_stack(pid_t tid, std::chrono::steady_clock::time_point deadline);

}  // namespace kelvra::detail
