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
    DAYGLASS_SERVICE(analytics_project_key, DAYGLASS_ANALYTICS_KEY);
    DAYGLASS_SERVICE(analytics_ingest_url, DAYGLASS_ANALYTICS_HOST);
    return config;
}

}  // namespace dayglass
