/*
 * Lets only the first caller start the event threads; every later call gets false.
 */
#include "kelvra/events.hpp"

#include <atomic>

namespace kelvra {

namespace {
std::atomic<bool> event_threads_started{false};
}

bool start_event_threads_once(const webshell::AppHandle&) { return !event_threads_started.exchange(true); }

}  // namespace kelvra
