// Arbitrary bytes as consent.json: the strict reader must answer Loaded or Unreadable without crashing, and
// a loaded record must be written and read back as the same record.
#include "kelvra/consent.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto load = kelvra::parse_consent_text(bytes);
    if (load.is_missing()) std::abort();
    if (load.is_unreadable()) {
        if (load.error.empty()) std::abort();
        return 0;
    }
    const auto again = kelvra::parse_consent_text(kelvra::consent_file_text(load.value));
    if (!again.is_loaded() || !(again.value == load.value)) std::abort();
    return 0;
}
