// Arbitrary bytes as analytics-state.json: the strict reader never crashes, and a state it accepts is
// written and read back as the same state.
#include "kelvra/analytics/state.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<kelvra::AnalyticsState> state = kelvra::parse_analytics_state(bytes);
    if (!state) return 0;
    const std::optional<kelvra::AnalyticsState> again = kelvra::parse_analytics_state(kelvra::analytics_state_text(*state));
    if (!again || *again != *state) std::abort();
    return 0;
}
