// The application's build-time configuration as the web-view shell consumes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webshell/app.hpp"

namespace dayglass {

inline constexpr std::string_view kIdentifier = "app.kelvra.dayglass";
inline constexpr std::string_view kProductName = "Dayglass";
// The build gives the version (the project's version; the tests' next release another).
inline constexpr std::string_view kVersion = DAYGLASS_VERSION;

// The page's content security policy, letting the page reach the analytics origins and nothing else outside.
std::string content_security_policy(const std::vector<std::string>& analytics_origins);

// Assembles the context: identity, version, policy, access list, the embedded assets and the window icon.
webshell::AppConfig build_generated_context(const webshell::AssetTable& assets);

}  // namespace dayglass
