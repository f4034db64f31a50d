// The setup hook of the shell service: data folder, logs, settings, consent, the shell state, the language,
// the start line, the autostart repair, the restart bookkeeping and the start of the background parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/shell_config.hpp"

namespace webshell {
class AppHandle;
}

namespace kelvra {

// The shell service's copy of the configuration, with the process arguments of this start.
struct ShellServiceConfig {
    std::vector<TrayItem> tray_items;
    WindowGroup window;
    std::string slug;
    std::string display_name;
    MenuHook menu_hook;
    ConsentHook consent_hook;
    DailyPropsHook daily_props_hook;
    LanguageHook language_hook;
    SaveHook save_hook;
    std::vector<std::string> args;  // program path first
    bool redirect_output = true;
    DataFolderChoice data;  // chosen and published (the folder) by early start
    bool crash_loop = false;  // early start's restart record found a crash loop
};

// Runs once while the application is built, before the application's own setup. Never fails: every step
// handles its own errors.
base::Status plugin_setup(const webshell::AppHandle& app, const ShellServiceConfig& config);

// Reads the application's embedded files, for load_language.
AssetReader asset_reader(const webshell::AppHandle& app);

// Neither settings.json nor consent.json exists in the data folder.
bool is_fresh_install(const std::filesystem::path& data_dir);

// "start v{} pid {} args {}": the arguments after the program path as ["a", "b"], each quoted with
// backslashes and double quotes escaped.
std::string start_line(std::string_view version, std::uint32_t pid, const std::vector<std::string>& args);

}  // namespace kelvra
