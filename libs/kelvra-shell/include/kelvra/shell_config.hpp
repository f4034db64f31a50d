// What the application hands to the shell's early start: its tray entries, window geometry, identity and
// the callbacks through which the shell calls the application back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace webshell {
class AppHandle;
}

namespace kelvra {

// One extra tray menu entry of the application, placed between the shell's "Open" entry and its autostart
// entry. The label is the translation of `label_key`.
struct TrayItem {
    struct Item {
        std::string id;
        std::string label_key;
    };
    struct Check {
        std::string id;
        std::string label_key;
        bool checked = false;
    };
    struct Separator {};

    std::variant<Item, Check, Separator> entry;
};

using MenuHook = std::shared_ptr<const std::function<void(const webshell::AppHandle&, const std::string& item_id)>>;
using ConsentHook = std::shared_ptr<const std::function<void(const webshell::AppHandle&, bool given)>>;
// The product's properties of the daily report, members in the product's declared order.
using DailyPropsHook = std::shared_ptr<const std::function<nlohmann::ordered_json(const webshell::AppHandle&)>>;
using LanguageHook = std::shared_ptr<const std::function<void(const webshell::AppHandle&)>>;
// Saves what the application holds in memory and must not lose, on any thread: the shell calls it when it ends
// the process without the event loop's Exit (a termination request the blocked loop did not answer, the hang
// watchdog's end).
using SaveHook = std::shared_ptr<const std::function<void(const webshell::AppHandle&)>>;

// The main window's initial and minimum inner size (logical pixels) and whether the user may resize it.
struct WindowGroup {
    double window_width = 0;
    double window_height = 0;
    double min_width = 0;
    double min_height = 0;
    bool resizable = true;
};

struct ShellConfig {
    std::vector<TrayItem> tray_items;
    WindowGroup window;
    std::string_view slug;
    std::string_view display_name;
    std::string_view sdk_api_key;  // from the build configuration; empty leaves sharing off
    MenuHook menu_hook;
    ConsentHook consent_hook;
    DailyPropsHook daily_props_hook;
    // An earlier edition to migrate: (old product name, old executable base name).
    std::optional<std::pair<std::string_view, std::string_view>> rename_from;
    LanguageHook language_hook;
    SaveHook save_hook;
};

// "app.kelvra." followed by the slug without its hyphens.
std::string identifier_for_slug(std::string_view slug);

}  // namespace kelvra
