#include "context.hpp"

#include "dayglass-icon.hpp"
#include "kelvra/analytics.hpp"
#include "kelvra/commands.hpp"
#include "kelvra/service_config.hpp"
#include "webshell/ipc.hpp"

namespace dayglass {

std::string content_security_policy(const std::vector<std::string>& analytics_origins) {
    // The page's own IPC runs over the web view's message channel, answered for the asset origin itself;
    // the analytics origins are those of the configured ingest address of the in-window analytics library.
    std::string csp = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:";
    csp += ' ';
    csp += webshell::kAssetOrigin;
    for (const std::string& origin : analytics_origins) csp += ' ' + origin;
    return csp;
}

webshell::AppConfig build_generated_context(const webshell::AssetTable& assets) {
    webshell::AppConfig config;
    config.identifier = std::string(kIdentifier);
    config.product_name = std::string(kProductName);
    config.version = std::string(kVersion);
    config.csp = content_security_policy(kelvra::analytics_page_origins(kelvra::service_config()));
    webshell::Capability main_window{.window = "main", .commands = {}};
    for (std::string_view name : kelvra::shell_permissions())
        main_window.commands.push_back("plugin:kelvra|" + std::string(name));
    config.access.capabilities.push_back(std::move(main_window));
    config.assets = &assets;
    // The program's own icon, drawn at build time from the page's icon: decoding the drawing at run time would
    // load an SVG renderer into a program that otherwise shows no picture until its window opens.
    config.icon_assets = &dayglass_icon();
    config.default_icon = "/icon.png";
    return config;
}

}  // namespace dayglass
