/*
 * Implements SdkClient's public operations: creation with option checks, reads of the service
 * state that initialize fills, start and stop requests to the local service on the recorded port,
 * shutdown, the native device id, and a consent grant posted to the remote consent API. State
 * reads go through state_lock_, and local service requests are serialised by request_lock_.
 * shutdown_session counts itself and sets the shared stop flag under stop_lock_, so an initialize
 * still running sees it and starts no update thread. start_service and stop_service need
 * initialize to have set a port and marked the service running first.
 */
#include <thread>

#include "files.hpp"
#include "http.hpp"
#include "kelvra/sdk/client.hpp"
#include "kelvra/sdk/config.hpp"
#include "kelvra/sdk/dns.hpp"
#include "kelvra/sdk/net.hpp"
#include "native_library.hpp"
#include "text.hpp"

namespace kelvra::sdk {
namespace {

// True only for a JSON object whose "success" member is the boolean true; a missing member, a
// string "true" or a non-object answer all count as failure.
bool is_success(const nlohmann::json& answer) {
    if (!answer.is_object()) return false;
    const auto it = answer.find("success");
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Compact dump with no indentation; invalid UTF-8 inside strings is replaced instead of throwing,
// so building a payload or an error text from odd input cannot raise.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text with every occurrence of the API key (raw or encoded) blotted out.
std::string without_key(std::string text, const std::string& key) {
    // The percent-encoded form is blotted first, since that is the form placed in the request URL;
    // an empty form is skipped because searching for an empty text would match at every position.
    for (const std::string& secret : {percent_encode(key), key}) {
        if (secret.empty()) continue;
        // The search resumes just past the three-character mask, so the inserted "***" is never
        // rescanned; e.g. key "ab" in "x=ab&y=ab" becomes "x=***&y=***".
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

}  // namespace

SdkClient::SdkClient(ClientOptions options, std::filesystem::path dir)
    : options_(std::move(options)), dir_(std::move(dir)),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      update_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

base::Result<std::shared_ptr<SdkClient>> SdkClient::create(ClientOptions options) {
    // Keys and device names made only of whitespace are rejected as well as empty ones.
    if (trim(options.api_key).empty()) return base::Error{"api_key cannot be empty"};
    if (trim(options.device_name).empty()) return base::Error{"device_name cannot be empty"};
    std::filesystem::path dir;
    // Without a storage_dir, the working directory at creation time becomes the root for
    // native_libs_v2, corvane_data and the port file.
    if (options.storage_dir) {
        dir = *options.storage_dir;
    } else {
        std::error_code error;
        dir = std::filesystem::current_path(error);
    }
    return std::shared_ptr<SdkClient>(new SdkClient(std::move(options), std::move(dir)));
}

std::filesystem::path SdkClient::port_file() const {
    // The flavour label is lowered ASCII-only, so each flavour gets its own port file; e.g. a
    // label "Beta" gives "corvane_server_port_beta.txt".
    std::string flavour(flavour_label);
    for (char& c : flavour) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return dir_ / "corvane_data" / ("corvane_server_port_" + flavour + ".txt");
}

bool SdkClient::is_service_running() const {
    std::lock_guard lock(state_lock_);
    return state_.running;
}

base::Result<std::uint16_t> SdkClient::service_port() const {
    std::lock_guard lock(state_lock_);
    // Both the running flag and a port are required; after shutdown_session clears them, this
    // gives the same error as before any initialisation.
    if (!state_.running || !state_.port) return base::Error{"call initialize() first"};
    return *state_.port;
}

ServiceState SdkClient::service_state() const {
    std::lock_guard lock(state_lock_);
    return state_;
}

base::Result<bool> SdkClient::start_service() {
    const auto port = service_port();
    if (!port.ok()) return base::Error{port.error()};
    const std::string device_info(first_characters(
        lossy_utf8("Corvane " + std::string(flavour_label) + " FFI SDK " + options_.device_name), 80));
    // Start and stop requests go one at a time, so a start and a stop from two threads cannot
    // interleave on the service.
    std::lock_guard lock(request_lock_);
    const auto answer = local_request("POST", *port, "/start",
                                      {{"apikey", options_.api_key},
                                       {"harvesterName", options_.harvester_name},
                                       {"deviceInfo", device_info},
                                       {"appVersion", options_.app_version},
                                       {"debug", options_.debug ? "true" : "false"}});
    if (!answer.ok()) {
        // A failure mentioning "already running" is reported as false rather than as an error: the
        // service is up, this call just did not start it.
        if (answer.error().find("already running") != std::string::npos) return false;
        return base::Error{answer.error()};
    }
    return is_success(*answer);
}

base::Result<bool> SdkClient::stop_service() {
    const auto port = service_port();
    if (!port.ok()) return base::Error{port.error()};
    std::lock_guard lock(request_lock_);
    const auto answer = local_request("POST", *port, "/stop");
    if (!answer.ok()) {
        // Likewise a "not running" failure counts as a successful stop.
        if (answer.error().find("not running") != std::string::npos) return true;
        return base::Error{answer.error()};
    }
    return is_success(*answer);
}

void SdkClient::shutdown_session() {
    {
        // Counting the shutdown and setting the stop flag under stop_lock_ lets a concurrent
        // initialize see the change and skip its update thread; the update loop also checks this
        // flag between its sleeps.
        std::lock_guard lock(stop_lock_);
        ++shutdowns_;
        stop_flag_->store(true);
    }
    if (is_service_running()) {
        (void)stop_service();
        // A short pause after the stop request before the native server itself is told to stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (const NativeLibrary* library = native_library()) {
        (void)take_native_string(*library, library->StopGoServer_C());
    }
    // Removing the port file keeps the next initialize from trying to reuse this port.
    remove_quietly(port_file());
    std::lock_guard lock(state_lock_);
    state_.port.reset();
    state_.running = false;
}

base::Result<std::string> SdkClient::native_device_id() const {
    const NativeLibrary* library = native_library();
    if (library == nullptr) return base::Error{"call initialize() first"};
    if (library->GetDeviceId_C == nullptr) {
        return base::Error{"GetDeviceId_C is not exported by this native library (use native_libs_v2)"};
    }
    auto id = take_native_string(*library, library->GetDeviceId_C());
    // A missing and an empty id give the same error.
    if (!id || id->empty()) return base::Error{"empty device id"};
    return std::move(*id);
}

base::Result<nlohmann::json> SdkClient::record_consent(std::string_view device_id, std::string_view consent_text,
                                                       const std::optional<nlohmann::json>& metadata) const {
    if (trim(device_id).empty()) return base::Error{"device_id cannot be empty"};
    nlohmann::json body = {{"action", "grant"},
                           {"consent_text", lossy_utf8(consent_text)},
                           {"device_id", lossy_utf8(device_id)}};
    if (metadata) body["metadata"] = *metadata;
    const std::string payload = dump(body);
    const std::string& key = options_.api_key;

    const std::string base = config()->consent_api_url;
    // An unset consent_api_url leaves no candidates, so the call ends with the generic error
    // below.
    const auto candidates = base.empty() ? std::vector<std::string>{} : candidate_urls(base + "/v2/consent");
    std::string last_error;
    for (const auto& url : candidates) {
        const auto agent = http_agent(std::chrono::seconds(20));
        if (!agent.ok()) {
            last_error = agent.error();
            continue;
        }
        // The key travels as a percent-encoded query parameter, which is why every error text
        // below passes through without_key.
        const std::string with_key = url + "?apikey=" + percent_encode(key);
        const auto answer = agent->send(
            {.method = "POST", .url = with_key, .body = payload, .content_type = "application/json", .max_body = std::size_t{1024} * 1024});
        if (!answer.ok()) {
            last_error = without_key(http_error_text(url, answer.error()), key);
            continue;
        }
        // A status of 400 or more moves on to the next candidate; any lower status is taken as the
        // answer.
        if (answer->status >= 400) {
            last_error = without_key(http_error_text(url, *answer), key);
            continue;
        }
        const std::string text = lossy_utf8(answer->body);
        auto json = nlohmann::json::parse(text, nullptr, false);
        // A body that isn't JSON is returned wrapped as {"raw": text} rather than failing the
        // call.
        if (json.is_discarded()) json = nlohmann::json{{"raw", text}};
        if (json.is_object()) {
            const auto success = json.find("success");
            // Only an explicit "success": false rejects; an object without it, or a non-object
            // answer, is returned as it is.
            if (success != json.end() && success->is_boolean() && !success->get<bool>()) {
                return base::Error{without_key("consent rejected: " + dump(json), key)};
            }
        }
        return json;
    }
    // The error of the last candidate tried, or a generic text when no candidate was tried.
    return base::Error{last_error.empty() ? "Consent API request failed" : last_error};
}

}  // namespace kelvra::sdk
