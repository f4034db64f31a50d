/*
 * Test triggers are armed through a hook that ignores its app handle and does nothing.
 */
#include "kelvra/test_triggers.hpp"

namespace kelvra {

void arm_test_triggers(const webshell::AppHandle&) {}

}  // namespace kelvra
