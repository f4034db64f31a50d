// The application's build-time configuration as the web-view shell consumes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webshell/app.hpp"

namespace dayglass {

inline constexpr std::string_view kIdentifier = "app.kelvra.dayglass";
inline constexpr std::string_view kProductName = "Dayglass";
inline constexpr std::string_view kVersion = "0.3.1";

// The page's content security policy, letting the page reach the analytics origins and nothing else outside.
std::string content_security_policy(const std::vector<std::string>& analytics_origins);

// Assembles the context: identity, version, policy, access list, the embedded assets and the window icon.
webshell::AppConfig build_generated_context(const webshell::AssetTable& assets);

}  // namespace dayglass
