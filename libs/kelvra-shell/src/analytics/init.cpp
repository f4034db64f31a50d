/*
 * Builds and publishes the single process-wide Analytics object. build_analytics checks the key
 * and host, then reads or creates the install id. It reads the machine id, the queued events and
 * the stored state, records the install time and any version change, and assembles the super
 * properties. analytics_init does this from the service configuration only while nothing is
 * published. It publishes with a compare-exchange so that exactly one caller wins, saves the state
 * and may start the sender thread. analytics_handle then gives every other part of the program the
 * published object.
 */
#include "kelvra/analytics/init.hpp"

#include "kelvra/analytics/sender.hpp"
#include "kelvra/clock.hpp"
#include "kelvra/files.hpp"
#include "kelvra/machine_id.hpp"
#include "kelvra/service_config.hpp"
#include "white_space.hpp"

#include <atomic>
#include <thread>

namespace kelvra {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kShellVersion = "0.3.1";
constexpr std::string_view kLibName = "kelvra-linux";

// Never freed: the sender and daily threads use it until the process ends.
std::atomic<Analytics*> published{nullptr};

EventQueue load_queue(const fs::path& path) {
    FileLoad<std::string> bytes = read_file_bytes(path);
    // A missing or unreadable queue file starts an empty queue.
    if (!bytes.is_loaded()) return {};
    return parse_queue_text(bytes.value);
}

}  // namespace

std::optional<std::string> ingest_host(std::string_view configured) {
    std::string_view host = detail::trim_white_space(configured);
    if (!host.starts_with("https://") && !host.starts_with("http://")) return std::nullopt;
    while (host.ends_with('/')) host.remove_suffix(1);
    return std::string(host);
}

json initial_super_properties(const SystemFacts& facts, const AnalyticsInitArgs& args, std::string_view machine_id,
                              const AnalyticsState& state) {
    json props = json::object();
    // Several facts appear twice, once with a "$" prefix. web_analytics_config strips the "$" keys
    // before handing the properties to the page.
    props["$os"] = "Linux";
    if (facts.os_build) props["os_build"] = *facts.os_build;
    if (facts.os_version) {
        props["os_version"] = *facts.os_version;
        props["$os_version"] = *facts.os_version;
    }
    props["arch"] = facts.arch;
    if (facts.locale) {
        props["locale"] = *facts.locale;
        props["$locale"] = *facts.locale;
    }
    if (facts.timezone) props["timezone"] = *facts.timezone;
    props["utc_offset_min"] = facts.utc_offset_min;
    if (facts.ram_total_gb) props["ram_total_gb"] = *facts.ram_total_gb;
    // An unknown battery state is sent as an explicit null, while other unknown facts are left
    // out.
    props["has_battery"] = facts.has_battery ? json(*facts.has_battery) : json(nullptr);
    props["app_id"] = args.app_id;
    props["app_version"] = args.version;
    props["$app_name"] = args.app_id;
    props["$app_version"] = args.version;
    props["machine_id"] = std::string(machine_id);
    props["launched_from_autostart"] = args.launched_from_autostart;
    props["$lib"] = kLibName;
    props["$lib_version"] = kShellVersion;
    if (state.device_id_sent) props["kelvra_device_id"] = *state.device_id_sent;
    if (state.campaign) {
        props["install_token"] = state.campaign->token;
        // With a campaign token but no campaign name, install_campaign is null.
        props["install_campaign"] = state.campaign->campaign ? json(*state.campaign->campaign) : json(nullptr);
    }
    return props;
}

std::optional<BuiltAnalytics> build_analytics(const AnalyticsInitArgs& args, std::string_view project_key,
                                              std::string_view configured_host, const platform::Folders& folders,
                                              std::uint64_t now_secs, const SystemFacts& facts) {
    const std::string_view key = detail::trim_white_space(project_key);
    // A blank project key disables analytics.
    if (key.empty()) return std::nullopt;
    std::optional<std::string> host = ingest_host(configured_host);
    if (!host) return std::nullopt;

    // Any standard UUID text in install-id is kept as it is; anything else makes a new identity.
    const StoredId install_id = read_or_create_id_file(args.folder / "install-id");
    const MachineId machine = read_machine_id(folders);
    EventQueue queue = load_queue(args.folder / "analytics-queue.json");

    AnalyticsState state = load_analytics_state(args.folder / "analytics-state.json").value_or(AnalyticsState{});
    // The install time is reset when the install id had to be created anew, and is also set when
    // it was never stored.
    if (install_id.created || state.installed_at == 0) state.installed_at = now_secs;
    std::optional<std::string> updated_from;
    // For example, stored "1.2.0" with running "1.3.0" reports an update from "1.2.0". An empty
    // stored version, as on a first run, reports none.
    if (!state.app_version.empty() && state.app_version != args.version) updated_from = state.app_version;
    state.app_version = args.version;

    json super_properties = initial_super_properties(facts, args, machine.id, state);
    BuiltAnalytics built;
    built.handle = std::make_unique<Analytics>(std::move(*host), install_id.id, args.folder, std::string(key),
                                               std::move(queue), std::move(super_properties), std::move(state));
    built.init = AnalyticsInit{install_id.id, machine.id, std::move(updated_from), install_id.created, !machine.created};
    return built;
}

std::optional<AnalyticsInit> analytics_init(const AnalyticsInitArgs& args, const platform::Folders& folders) {
    const ServiceConfig& config = service_config();
    // This cheap check skips building when analytics is unconfigured or already published. The
    // compare-exchange below still settles races.
    if (detail::is_blank(config.analytics_project_key) || published.load(std::memory_order_acquire) != nullptr) {
        return std::nullopt;
    }
    std::optional<BuiltAnalytics> built = build_analytics(args, config.analytics_project_key, config.analytics_ingest_url,
                                                          folders, unix_now_secs(), collect_system_facts());
    if (!built) return std::nullopt;
    Analytics* expected = nullptr;
    Analytics* handle = built->handle.get();
    // If another caller published first, this built object is destroyed with its unique_ptr and
    // none is returned.
    if (!published.compare_exchange_strong(expected, handle, std::memory_order_acq_rel)) return std::nullopt;
    (void)built->handle.release();
    // Saving right away persists the install time and the current app version.
    handle->save_state();
    if (args.start_sender) {
        try {
            std::thread(analytics_sender_main, std::ref(*handle)).detach();
        } catch (const std::system_error&) {
        }
    }
    return std::move(built->init);
}

// The acquire load pairs with the publishing compare-exchange, so the object is fully built before
// it is used.
Analytics* analytics_handle() { return published.load(std::memory_order_acquire); }

}  // namespace kelvra
