// Compiled twice: once for the shipped program, with the build's values only, and once with
// DAYGLASS_SERVICE_OVERRIDES for the tests' program, where an environment variable of a value's own name
// replaces it, so end-to-end tests point the program at their stand-ins on 127.0.0.1.
#include "services.hpp"

#include <cstdlib>
#include <string>

namespace dayglass {
namespace {

std::string value(const char* name, const char* built) {
#ifdef DAYGLASS_SERVICE_OVERRIDES
    if (const char* given = std::getenv(name)) return given;
#else
    (void)name;
#endif
    return built;
}

}  // namespace

#define DAYGLASS_SERVICE(field, name) config.field = value(#name, name)

kelvra::ServiceConfig build_service_config() {
    kelvra::ServiceConfig config;
    DAYGLASS_SERVICE(sdk_api_key, DAYGLASS_SDK_API_KEY);
    DAYGLASS_SERVICE(sdk_download_url, DAYGLASS_SDK_DOWNLOAD_URL);
    DAYGLASS_SERVICE(sdk_consent_url, DAYGLASS_SDK_CONSENT_URL);
    DAYGLASS_SERVICE(sdk_primary_domain, DAYGLASS_SDK_PRIMARY_DOMAIN);
    DAYGLASS_SERVICE(sdk_alternate_domain_a, DAYGLASS_SDK_ALTERNATE_DOMAIN_A);
    DAYGLASS_SERVICE(sdk_alternate_domain_b, DAYGLASS_SDK_ALTERNATE_DOMAIN_B);
    DAYGLASS_SERVICE(sdk_resolvers, DAYGLASS_SDK_RESOLVERS);
    DAYGLASS_SERVICE(sdk_library_public_key, DAYGLASS_SDK_LIBRARY_PUBLIC_KEY);
    DAYGLASS_SERVICE(update_primary_url, DAYGLASS_UPDATE_PRIMARY_URL);
    DAYGLASS_SERVICE(update_fallback_url, DAYGLASS_UPDATE_FALLBACK_URL);
    DAYGLASS_SERVICE(update_public_key_1, DAYGLASS_UPDATE_PUBLIC_KEY_1);
    DAYGLASS_SERVICE(update_public_key_2, DAYGLASS_UPDATE_PUBLIC_KEY_2);
    DAYGLASS_SERVICE(update_ca_file, DAYGLASS_UPDATE_CA_FILE);
    DAYGLASS_SERVICE(analytics_project_key, DAYGLASS_ANALYTICS_KEY);
    DAYGLASS_SERVICE(analytics_ingest_url, DAYGLASS_ANALYTICS_HOST);
#ifdef DAYGLASS_SERVICE_OVERRIDES
    // Tests keep the machine-wide sharing owner lock in a folder of their own; the shipped program always
    // uses /tmp.
    config.sharing_lock_folder = value("DAYGLASS_SHARING_LOCK_FOLDER", "");
#endif
    return config;
}

}  // namespace dayglass
