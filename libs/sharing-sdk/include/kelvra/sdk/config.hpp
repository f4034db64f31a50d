// The sharing SDK's service values: where the library is downloaded from, the consent API, the maker's domains
// with the switch to an alternate one, the resolvers asked for that switch and the key the library is signed
// with. They come from the build configuration; an empty value switches its use off.
#pragma once

#include <memory>
#include <string>

namespace kelvra::sdk {

struct SdkConfig {
    // Base URL of the library download location, ending in "/native_libs_v2" (no trailing "/").
    std::string download_base_url;
    // Base URL of the consent API; "/v2/consent" is appended.
    std::string consent_api_url;
    // Host suffixes as they appear in the URLs above. The primary domain is replaced by domain A when the
    // switch record "b.<domain A>" says "y", and by domain B for the second try of every request.
    std::string primary_domain;
    std::string alternate_domain_a;
    std::string alternate_domain_b;
    // Resolvers asked directly when the system resolver fails: "address[:port]" entries separated by commas
    // or spaces; IPv6 addresses in brackets ("[::1]:53"). The port defaults to 53.
    std::string resolvers;
    // The minisign public key (the .pub file's text or its base64 line) that every library must be signed
    // with. Empty: no library passes the publisher check.
    std::string library_public_key;
};

// Replaces the SDK's values for the whole process and starts the domain switch's cache afresh.
void configure(SdkConfig config);
// The values in effect (empty ones until configure is called).
std::shared_ptr<const SdkConfig> config();

}  // namespace kelvra::sdk
