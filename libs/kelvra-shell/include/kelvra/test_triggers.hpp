// Fault-injection switches read from the environment at start (KELVRA_TEST_PANIC and its companions).
#pragma once

namespace webshell {
class AppHandle;
}

namespace kelvra {

// Reads the switches and arms those that are set. The triggers are not part of this build: nothing is armed.
void arm_test_triggers(const webshell::AppHandle& app);

}  // namespace kelvra
