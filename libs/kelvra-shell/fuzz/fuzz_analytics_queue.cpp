// Arbitrary bytes as analytics-queue.json: the reader never crashes, keeps at most 1000 events, and what it
// keeps is written and read back unchanged.
#include "kelvra/analytics/event.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const kelvra::EventQueue queue = kelvra::parse_queue_text(bytes);
    if (queue.events.size() > kelvra::kEventQueueLimit || queue.dirty) std::abort();
    const std::string text = kelvra::queue_file_text(queue);
    const kelvra::EventQueue again = kelvra::parse_queue_text(text);
    if (again.events.size() != queue.events.size() || kelvra::queue_file_text(again) != text) std::abort();
    return 0;
}
