// Service values of the build: keys, hosts and addresses of the maker's services and the public keys the
// shell trusts. They come from the build configuration; an empty value switches its feature off.
#pragma once

#include <optional>
#include <string>

namespace kelvra {

struct ServiceConfig {
    // Bandwidth sharing.
    std::string sdk_api_key;  // UUID text; empty leaves sharing off
    // Product analytics.
    std::string analytics_project_key;  // empty leaves analytics off
    std::string analytics_ingest_url;   // https:// or http:// base URL; anything else leaves analytics off
};

// Publishes the values once, at early start; later calls are ignored.
void publish_service_config(ServiceConfig config);
// The published values; empty ones before early start.
const ServiceConfig& service_config();

}  // namespace kelvra
