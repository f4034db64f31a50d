/*
 * Lets only the first start_watchdog_once call in the process report true.
 */
#include "kelvra/watchdog.hpp"

#include <atomic>

namespace kelvra {

namespace {
std::atomic<bool> watchdog_started{false};
}

bool start_watchdog_once(const webshell::AppHandle&) { return !watchdog_started.exchange(true); }

}  // namespace kelvra
