// sharing-owner.json of any content: the reader never crashes, and what it accepts is written back into a
// text that reads as the same record.
#include "kelvra/sharing/owner.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto info = kelvra::parse_owner_text(bytes);
    if (info && kelvra::parse_owner_text(kelvra::owner_file_text(*info)) != info) std::abort();
    return 0;
}
