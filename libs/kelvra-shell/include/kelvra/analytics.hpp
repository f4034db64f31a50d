// Product analytics as the rest of the shell and the application call it. This build sends nothing: every
// operation here accepts its input and does nothing, so callers already report where they should.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace webshell {
class AppHandle;
}

namespace kelvra {

// Queues one event (name in snake_case, properties as a JSON object). Does nothing before analytics is set up.
void track_event(std::string_view name, nlohmann::json properties);
// Sets a property sent with every later event.
void set_super_property(std::string_view key, nlohmann::json value);
// Notes the moment the consent screen was shown.
void mark_consent_shown();
// Whole seconds since the consent screen was shown; none when it was not.
std::optional<std::uint64_t> consent_screen_seconds();
// What the page's analytics library needs ({distinctId, host, key, props}); none while analytics is not
// running, which is always in this build.
std::optional<nlohmann::json> web_analytics_config();
// Whether the analytics state exists (analytics is set up); false in this build.
bool analytics_is_on();
// The sharing device id last tagged on the analytics person (the state's device_id_sent); none when never.
std::optional<std::string> analytics_device_id_sent();
// Stores that id in the analytics state and saves the state.
void store_analytics_device_id_sent(std::string_view device_id);
// Remembers the autostart state text for the start and daily reports.
void record_autostart_state(std::string_view state_text);

// Sets analytics up for this run and sends the start report.
void start_analytics(const webshell::AppHandle& app, std::string_view identifier, bool fresh_install,
                     bool crash_loop);
// Whether an analytics project key is configured; false in this build.
bool analytics_key_configured();
// Sends what is queued, waiting at most `limit`; whether everything went out.
bool flush_at_exit(std::chrono::milliseconds limit);

// The uninstall report mode: reports the removal and ends the process with code 0.
[[noreturn]] void report_uninstall(bool silent, bool reinstall, std::string_view slug, std::string_view identifier,
                                   std::string_view product_site);

}  // namespace kelvra
