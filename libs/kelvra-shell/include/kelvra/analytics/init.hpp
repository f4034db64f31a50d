// Setting analytics up: the install id, the machine id link, the queue and state loaded from their files,
// the super properties and the one handle of the process.
#pragma once

#include "kelvra/analytics/pipeline.hpp"
#include "kelvra/analytics/system_facts.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {
class Folders;
}

namespace kelvra {

struct AnalyticsInitArgs {
    std::filesystem::path folder;  // the data folder
    std::string version;           // the running application's version
    std::string app_id;            // the product slug
    bool launched_from_autostart = false;
    bool start_sender = true;  // false in the uninstall report
};

struct AnalyticsInit {
    std::string install_id;
    std::string machine_id;
    std::optional<std::string> updated_from;
    bool install_id_new = false;
    bool machine_seen_before = false;
};

// The configured ingest base URL, trimmed, without trailing "/"; none when it does not begin with "https://"
// or "http://" (then analytics stays off: the build names no fallback host).
std::optional<std::string> ingest_host(std::string_view configured);

// The super properties set up at start.
nlohmann::json initial_super_properties(const SystemFacts& facts, const AnalyticsInitArgs& args,
                                        std::string_view machine_id, const AnalyticsState& state);

struct BuiltAnalytics {
    std::unique_ptr<Analytics> handle;
    AnalyticsInit init;
};
// Everything analytics_init does before it publishes the handle: none when the key is empty or the host is
// not usable.
std::optional<BuiltAnalytics> build_analytics(const AnalyticsInitArgs& args, std::string_view project_key,
                                              std::string_view configured_host, const platform::Folders& folders,
                                              std::uint64_t now_secs, const SystemFacts& facts);

// Sets analytics up with the build's service values: builds, publishes (once per process), saves the state
// and starts the sender thread when asked. None when analytics stays off or was already set up.
std::optional<AnalyticsInit> analytics_init(const AnalyticsInitArgs& args, const platform::Folders& folders);

// The published handle; null while analytics is off.
Analytics* analytics_handle();

}  // namespace kelvra
