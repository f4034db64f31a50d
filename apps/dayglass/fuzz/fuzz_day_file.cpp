// Any bytes given to the day-file reader either parse into a record that writes and reads back unchanged, or are
// refused; nothing else may happen.
#include "dayglass/day_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto day = dayglass::parse_day_file(bytes);
    if (!day) return 0;
    const auto again = dayglass::parse_day_file(dayglass::format_day_file(*day));
    if (!again || !(*again == *day)) std::abort();
    return 0;
}
