// Fault-injection switches read from the environment (KELVRA_TEST_PANIC and its companions): they make the
// application panic, exit, crash, fail in the sharing library or hang after a delay.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace webshell {
class AppHandle;
}

namespace kelvra {

// At setup: reads the switches and arms every kind but "hang" on the thread "kelvra-test-trigger", or logs
// why not. `args` are the process's arguments (program path first).
void arm_test_triggers(const webshell::AppHandle& app, const std::vector<std::string>& args);
// At Ready, once the watchdog runs: arms "hang" on the thread "kelvra-test-hang".
void arm_test_hang(const webshell::AppHandle& app);

// KELVRA_TEST_PANIC_AFTER as a delay: unsigned decimal seconds with one optional leading "+"; 90 s when
// absent, empty or invalid.
std::chrono::seconds test_trigger_delay(const char* value);

}  // namespace kelvra
