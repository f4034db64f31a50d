#include "kelvra/analytics.hpp"

#include <cstdlib>

namespace kelvra {

void track_event(std::string_view, nlohmann::json) {}

void set_super_property(std::string_view, nlohmann::json) {}

void mark_consent_shown() {}

std::optional<std::uint64_t> consent_screen_seconds() { return std::nullopt; }

std::optional<nlohmann::json> web_analytics_config() { return std::nullopt; }

bool analytics_is_on() { return false; }

std::optional<std::string> analytics_device_id_sent() { return std::nullopt; }

void store_analytics_device_id_sent(std::string_view) {}

void record_autostart_state(std::string_view) {}

void start_analytics(const webshell::AppHandle&, std::string_view, bool, bool) {}

bool analytics_key_configured() { return false; }

bool flush_at_exit(std::chrono::milliseconds) { return true; }

void report_uninstall(bool, bool, std::string_view, std::string_view, std::string_view) { std::exit(0); }

}  // namespace kelvra
