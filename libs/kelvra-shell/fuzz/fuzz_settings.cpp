// Arbitrary bytes as settings.json: the reader must answer Loaded or Unreadable without crashing, and what it
// loads must survive being written and read again unchanged.
#include "kelvra/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto load = kelvra::parse_settings_text(bytes);
    if (load.is_missing()) std::abort();
    if (load.is_unreadable()) {
        if (load.error.empty()) std::abort();
        return 0;
    }
    const std::string text = kelvra::settings_file_text(load.value);
    const auto again = kelvra::parse_settings_text(text);
    if (!again.is_loaded()) std::abort();
    // Texts with invalid UTF-8 cannot be loaded, so the writer never has to replace anything; floats may
    // change their last digit in a round trip, so the written texts are compared, not the values.
    if (kelvra::settings_file_text(again.value) != text) std::abort();
    return 0;
}
