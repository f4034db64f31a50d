/*
 * Free functions that forward to the process-wide analytics handle when one has been published,
 * and otherwise do nothing or return none, so callers never check whether analytics is on. The
 * consent timer stores a steady-clock mark under "consent_shown" and later turns it into elapsed
 * seconds. web_analytics_config hands the page its identity, host, key and the super properties
 * without a "$" prefix. analytics_page_origins derives, from the configured ingest URL, the
 * origins the page may contact.
 */
#include "kelvra/analytics.hpp"

#include "kelvra/analytics/init.hpp"
#include "kelvra/analytics/sender.hpp"
#include "kelvra/service_config.hpp"
#include "white_space.hpp"

namespace kelvra {

using json = nlohmann::json;

namespace {

constexpr std::string_view kConsentShownMark = "consent_shown";

// scheme://host[:port] of a URL whose authority holds only host-name characters; none otherwise.
std::optional<std::string> url_origin(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::size_t authority_end = url.find_first_of("/?#", scheme_end + 3);
    const std::string_view authority = url.substr(scheme_end + 3, authority_end - (scheme_end + 3));
    if (authority.empty()) return std::nullopt;
    for (const char c : authority) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == ':' || c == '[' || c == ']';
        // Any other character rejects the URL, for example "@" from user information or "%" from
        // an escape.
        if (!allowed) return std::nullopt;
    }
    return std::string(url.substr(0, authority_end));
}

bool configured(const ServiceConfig& config) {
    return !detail::is_blank(config.analytics_project_key) && ingest_host(config.analytics_ingest_url).has_value();
}

}  // namespace

void track_event(std::string_view name, json properties) {
    if (Analytics* analytics = analytics_handle()) analytics->track_event(name, std::move(properties));
}

void set_super_property(std::string_view key, json value) {
    if (Analytics* analytics = analytics_handle()) analytics->set_super_property(key, std::move(value));
}

void mark_consent_shown() {
    // set_mark overwrites, so a later showing of the consent screen restarts the timer.
    if (Analytics* analytics = analytics_handle()) analytics->set_mark(kConsentShownMark, std::chrono::steady_clock::now());
}

std::optional<std::uint64_t> consent_screen_seconds() {
    Analytics* analytics = analytics_handle();
    if (analytics == nullptr) return std::nullopt;
    const auto shown = analytics->mark(kConsentShownMark);
    if (!shown) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *shown);
    // Negative durations are clamped to 0 before the cast to unsigned.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
}

std::optional<json> web_analytics_config() {
    Analytics* analytics = analytics_handle();
    if (analytics == nullptr) return std::nullopt;
    json props = analytics->super_properties();
    for (auto it = props.begin(); it != props.end();) {
        // erase returns the following element, so the loop advances whether or not it removes. For
        // example, "$os" is dropped and "os_version" is kept.
        it = it.key().starts_with('$') ? props.erase(it) : std::next(it);
    }
    return json{{"distinctId", analytics->distinct_id},
                {"host", analytics->host},
                {"key", analytics->project_key},
                {"props", std::move(props)}};
}

bool analytics_is_on() { return analytics_handle() != nullptr; }

std::optional<std::string> analytics_device_id_sent() {
    std::optional<AnalyticsState> state = analytics_state();
    // None both when analytics is off and when no device id has been stored.
    return state ? state->device_id_sent : std::nullopt;
}

void store_analytics_device_id_sent(std::string_view device_id) {
    update_analytics_state([&](AnalyticsState& state) { state.device_id_sent = std::string(device_id); });
}

void record_autostart_state(std::string_view state_text) {
    update_analytics_state([&](AnalyticsState& state) { state.autostart_state = std::string(state_text); });
}

std::optional<AnalyticsState> analytics_state() {
    Analytics* analytics = analytics_handle();
    if (analytics == nullptr) return std::nullopt;
    return analytics->state();
}

void update_analytics_state(const std::function<void(AnalyticsState&)>& change) {
    if (Analytics* analytics = analytics_handle()) analytics->change_state(change);
}

bool analytics_key_configured() { return configured(service_config()); }

bool flush_at_exit(std::chrono::milliseconds limit) {
    Analytics* analytics = analytics_handle();
    // With analytics off there is nothing to lose, so this reports success. Otherwise it succeeds
    // only when the flush emptied the queue.
    if (analytics == nullptr) return true;
    flush_analytics(*analytics, limit);
    return analytics->with_queue([](const EventQueue& queue) { return queue.events.empty(); });
}

std::vector<std::string> analytics_page_origins(const ServiceConfig& config) {
    if (!configured(config)) return {};
    // Dereferencing is sound because configured() has already checked that ingest_host has a
    // value.
    std::optional<std::string> origin = url_origin(*ingest_host(config.analytics_ingest_url));
    if (!origin) return {};
    std::vector<std::string> origins{*origin};
    // The service's cloud ingest hosts are named "<region>.i.<domain>" and serve the library's assets from
    // "<region>-assets.i.<domain>"; other ingest addresses (a proxy, a self-hosted service) serve both.
    const std::size_t host_start = origin->find("://") + 3;
    // url_origin guarantees "://" is present, so host_start lies just past it.
    const std::size_t label_end = origin->find('.', host_start);
    if (label_end != std::string::npos && origin->compare(label_end, 3, ".i.") == 0 &&
        origin->find('.', label_end + 3) != std::string::npos) {
        origins.push_back(origin->substr(0, label_end) + "-assets" + origin->substr(label_end));
    }
    return origins;
}

}  // namespace kelvra
