#include "context.hpp"

#include "webshell/ipc.hpp"

namespace dayglass {

std::string content_security_policy() {
    // The page's own IPC runs over the web view's message channel, answered for the asset origin itself;
    // the analytics origins are the EU ingestion and assets hosts of the in-window analytics library.
    std::string csp = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc:";
    csp += ' ';
    csp += webshell::kAssetOrigin;
    csp += " https://eu.i.posthog.com https://eu-assets.i.posthog.com";
    return csp;
}

const std::vector<std::string>& shell_command_names() {
    static const std::vector<std::string> names = {
        "info",    "accept_consent", "revoke_consent", "decline", "set_autostart",       "get_setting",
        "set_setting", "hide_window", "quit",          "open_url", "ready",              "uninstall",
        "open_installed_apps", "track", "web_analytics", "set_language",
    };
    return names;
}

webshell::AppConfig build_generated_context(const webshell::AssetTable& assets) {
    webshell::AppConfig config;
    config.identifier = std::string(kIdentifier);
    config.product_name = std::string(kProductName);
    config.version = std::string(kVersion);
    config.csp = content_security_policy();
    webshell::Capability main_window{.window = "main", .commands = {}};
    for (const auto& name : shell_command_names()) main_window.commands.push_back("plugin:kelvra|" + name);
    config.access.capabilities.push_back(std::move(main_window));
    config.assets = &assets;
    config.default_icon = "/icon.svg";
    return config;
}

}  // namespace dayglass
