// Any datagram is parsed without reading past its end; texts come back as valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "kelvra/sdk/dns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto texts = kelvra::sdk::parse_dns_txt_response(std::span(data, size));
    if (texts) {
        (void)kelvra::sdk::txt_says_yes(*texts);
        (void)nlohmann::json(*texts).dump();  // throws on invalid UTF-8
    }
    return 0;
}
