// What the tracker needs from the application around it: managed state, the platform, the shell's settings,
// log, consent, translations, tray and events. The application adapter implements it over the web-view shell
// and the shell state; tests implement it with fakes.
#pragma once

#include "base/result.hpp"
#include "dayglass/dates.hpp"
#include "dayglass/day.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
class System;
}

namespace dayglass {

struct TrackerState;

using TranslationArgs = std::vector<std::pair<std::string, std::string>>;

class Host {
public:
    virtual ~Host() = default;

    // Managed state: the registered TrackerState, or null before the setup hook registered it.
    virtual TrackerState* tracker_state() = 0;
    // Registers a state holding this record unless one is registered already (which then stays).
    virtual void manage_tracker_state(const Date& date, Day day) = 0;

    virtual platform::System& system() = 0;

    // The shell's data folder.
    virtual std::filesystem::path data_dir() = 0;
    // The settings store; set and remove save settings.json.
    virtual std::optional<nlohmann::json> settings_get(std::string_view key) = 0;
    virtual void settings_set(std::string_view key, nlohmann::json value) = 0;
    virtual void settings_remove(std::string_view key) = 0;
    // One line in app.log; never fails.
    virtual void app_log(std::string_view message) = 0;
    // A consent record of the current version is present.
    virtual bool consent_is_valid() = 0;

    // Analytics: the shell's "settings_changed" report (value summarised) and plain events.
    virtual void report_setting_changed(std::string_view key, const nlohmann::json& value) = 0;
    virtual void track_event(std::string_view name, const nlohmann::json& properties) = 0;

    // Translation in the current language; `args` fill the {name} placeholders.
    virtual std::string translate(std::string_view key) = 0;
    virtual std::string translate_with(std::string_view key, const TranslationArgs& args) = 0;

    // Keeps the tooltip in the shell state and shows it on the tray icon when there is one (errors ignored).
    virtual void set_tray_tooltip(const std::string& text) = 0;
    // Sets the check mark of a tray check item; unknown ids are ignored.
    virtual void set_tray_checked(std::string_view id, bool checked) = 0;
    // Emits an event to every web view.
    virtual base::Status emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Starts a detached background thread named `name` (at most 15 bytes) running `body` with a Host that lives
    // as long as that thread.
    virtual base::Status start_thread(const char* name, std::function<void(Host&)> body) = 0;
};

}  // namespace dayglass
