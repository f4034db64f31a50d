// Service values of the build: keys, hosts and addresses of the maker's services and the public keys the
// shell trusts. They come from the build configuration; an empty value switches its feature off.
#pragma once

#include <optional>
#include <string>

namespace kelvra {

struct ServiceConfig {
    // Bandwidth sharing.
    std::string sdk_api_key;  // UUID text; empty leaves sharing off

    // Self-update: the update server's base URLs (https), the two trusted release keys (base64 of a minisign
    // public-key file) and, for test builds, the certificate authorities trusted in place of the system's.
    std::string update_primary_url;
    std::string update_fallback_url;
    std::string update_public_key_1;
    std::string update_public_key_2;
    std::string update_ca_file;
};

// Publishes the values once, at early start; later calls are ignored.
void publish_service_config(ServiceConfig config);
// The published values; empty ones before early start.
const ServiceConfig& service_config();

}  // namespace kelvra
