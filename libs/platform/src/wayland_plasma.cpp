#include "wayland_plasma.hpp"

namespace platform::detail {

// Plasma's window management is not followed yet: such a session counts nothing.
std::unique_ptr<ForegroundSource> make_plasma_source(wl_registry* /*registry*/, std::uint32_t /*name*/,
                                                     std::uint32_t /*version*/) {
    return nullptr;
}

}  // namespace platform::detail
