#pragma once

#include <memory>

namespace kelvra::sdk {

class DomainSwitch;

// The process's domain switch for the values in effect.
std::shared_ptr<DomainSwitch> domain_switch();

}  // namespace kelvra::sdk
