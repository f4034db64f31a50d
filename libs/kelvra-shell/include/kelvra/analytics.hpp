// Product analytics as the rest of the shell and the application call it. Every operation does nothing
// until analytics is set up by the start report (or the uninstall report), which happens only when the build
// names an analytics project key and ingest address.
#pragma once

#include "kelvra/analytics/state.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace webshell {
class AppHandle;
}

namespace kelvra {

struct ServiceConfig;

// Queues one event (name in snake_case, properties as a JSON object). Does nothing before analytics is set up.
void track_event(std::string_view name, nlohmann::json properties);
// Sets a property sent with every later event.
void set_super_property(std::string_view key, nlohmann::json value);
// Notes the moment the consent screen was shown.
void mark_consent_shown();
// Whole seconds since the consent screen was shown; none when it was not.
std::optional<std::uint64_t> consent_screen_seconds();
// What the page's analytics library needs ({distinctId, host, key, props}); none while analytics is off.
std::optional<nlohmann::json> web_analytics_config();
// Whether the analytics state exists (analytics is set up); false in this build.
bool analytics_is_on();
// The sharing device id last tagged on the analytics person (the state's device_id_sent); none when never.
std::optional<std::string> analytics_device_id_sent();
// Stores that id in the analytics state and saves the state.
void store_analytics_device_id_sent(std::string_view device_id);
// Remembers the autostart state text for the start and daily reports.
void record_autostart_state(std::string_view state_text);
// A copy of the report state; none while analytics is off.
std::optional<AnalyticsState> analytics_state();
// Changes the report state under its lock and saves it; nothing while analytics is off.
void update_analytics_state(const std::function<void(AnalyticsState&)>& change);

// Sets analytics up for this run and sends the start report.
void start_analytics(const webshell::AppHandle& app, std::string_view identifier, bool fresh_install,
                     bool crash_loop);
// Whether the build names an analytics project key and a usable ingest address.
bool analytics_key_configured();
// The last delivery before the process ends, waiting at most `limit`; whether the queue is empty afterwards.
bool flush_at_exit(std::chrono::milliseconds limit);

// The origins the page's in-window analytics may reach: the ingest origin of `config` (and, for the vendor's
// cloud ingest hosts, their assets host); none when analytics is not configured there.
std::vector<std::string> analytics_page_origins(const ServiceConfig& config);

// The uninstall report mode: reports the removal and ends the process with code 0.
[[noreturn]] void report_uninstall(bool silent, bool reinstall, std::string_view slug, std::string_view identifier,
                                   std::string_view product_site);

}  // namespace kelvra
