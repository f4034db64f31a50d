// The readers of files that other processes and servers write: download-log.json, version.json, and the shape
// rules over a downloaded body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kelvra/sdk/libfile.hpp"
#include "kelvra/sdk/native.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto times = kelvra::sdk::read_download_log(text, 1'700'000'000);
    for (const auto t : times) {
        if (t < 1'700'000'000 && 1'700'000'000 - t >= 86400) std::abort();  // only the last day is kept
    }
    const auto version = kelvra::sdk::read_remote_version(text);
    (void)kelvra::sdk::compare_versions(version, text);
    (void)kelvra::sdk::validate_library_bytes(std::span(data, size), text);
    return 0;
}
