// Service values of the build: keys, hosts and addresses of the maker's services and the public keys the
// shell trusts. They come from the build configuration; an empty value switches its feature off.
#pragma once

#include <optional>
#include <string>

namespace kelvra {

struct ServiceConfig {
    // Bandwidth sharing.
    std::string sdk_api_key;  // UUID text; empty leaves sharing off
    std::string sdk_download_url;        // base URL of the sharing library, ending in "/native_libs_v2"
    std::string sdk_consent_url;         // base URL of the consent API
    std::string sdk_primary_domain;      // the maker's domain as it appears in those URLs
    std::string sdk_alternate_domain_a;  // used when the TXT record "b.<domain A>" says "y"
    std::string sdk_alternate_domain_b;  // second try of every request to the maker's domain
    std::string sdk_resolvers;           // "address[:port]" list asked directly when the system resolver fails
    std::string sdk_library_public_key;  // minisign public key the sharing library is signed with

    // Self-update: the update server's base URLs (https), the two trusted release keys (base64 of a minisign
    // public-key file) and, for test builds, the certificate authorities trusted in place of the system's.
    std::string update_primary_url;
    std::string update_fallback_url;
    std::string update_public_key_1;
    std::string update_public_key_2;
    std::string update_ca_file;

    // Not a service value: the folder of the machine-wide sharing owner lock in place of /tmp, named only by
    // the tests' programs so that their runs never contend for the machine's real lock. Empty: /tmp.
    std::string sharing_lock_folder;

    // Product analytics.
    std::string analytics_project_key;  // empty leaves analytics off
    std::string analytics_ingest_url;   // https:// or http:// base URL; anything else leaves analytics off
};

// Publishes the values once, at early start; later calls are ignored.
void publish_service_config(ServiceConfig config);
// The published values; empty ones before early start.
const ServiceConfig& service_config();

}  // namespace kelvra
