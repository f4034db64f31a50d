#pragma once

#include <memory>

namespace kelvra::sdk {

class DomainSwitch;

// The process's domain switch for the values in effect.
std::shared_ptr<DomainSwitch> domain_switch();
// Replaces the process's domain switch until the next configure (tests and benchmarks).
void set_domain_switch(std::shared_ptr<DomainSwitch> replacement);

}  // namespace kelvra::sdk
