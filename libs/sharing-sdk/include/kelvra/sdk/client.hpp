// The sharing SDK's client: the native library's local service on 127.0.0.1 (start, stop, status), the
// library's device id and the consent API. One client per owner cycle of the sharing controller, shared with
// the thread that shuts it down.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kelvra::sdk {

// Names this SDK flavour in the service's device info and in the port file's name.
inline constexpr std::string_view flavour_label = "Cpp";

struct ClientOptions {
    std::string api_key;
    std::string device_name;
    std::string app_version;
    std::string harvester_name;
    std::optional<std::filesystem::path> storage_dir;
    bool log_to_file = false;
    bool debug = false;
};

struct ServiceState {
    std::optional<std::string> platform;
    std::optional<std::string> library_file;
    std::optional<std::uint16_t> port;
    bool running = false;
};

class SdkClient {
public:
    // "api_key cannot be empty" / "device_name cannot be empty" for blank values.
    static base::Result<std::shared_ptr<SdkClient>> create(ClientOptions options);

    SdkClient(const SdkClient&) = delete;
    SdkClient& operator=(const SdkClient&) = delete;

    const ClientOptions& options() const { return options_; }
    // The storage folder, or the current folder when none was given.
    const std::filesystem::path& dir() const { return dir_; }
    // dir/corvane_data/corvane_server_port_<flavour>.txt
    std::filesystem::path port_file() const;

    // Brings the library and its local service up (download, checks, load, start or reuse of a service);
    // holds the service-state lock throughout.
    base::Status initialize();

    // Running, read under the service-state lock.
    bool is_service_running() const;
    // The service's port, or "call initialize() first".
    base::Result<std::uint16_t> service_port() const;
    ServiceState service_state() const;

    // POST /start: whether the service started anew (false when it was already running).
    base::Result<bool> start_service();
    // POST /stop: whether the service confirmed; a service that was not running counts as stopped.
    base::Result<bool> stop_service();
    // Sets the stop flag, stops the service and the library's server, deletes the port file.
    void shutdown_session();

    // The library's device id for this PC.
    base::Result<std::string> native_device_id() const;
    // Records the user's consent for the device with the consent API; the answer, or an error text.
    base::Result<nlohmann::json> record_consent(std::string_view device_id, std::string_view consent_text,
                                                const std::optional<nlohmann::json>& metadata) const;

    // Serialises the requests /start, /stop and /status; the controller holds it around its /status check.
    std::mutex& request_lock() const { return request_lock_; }
    // Set by shutdown_session; ends the library update threads of this client.
    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_flag_; }

private:
    SdkClient(ClientOptions options, std::filesystem::path dir);

    ClientOptions options_;
    std::filesystem::path dir_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    std::shared_ptr<std::atomic<std::uint64_t>> update_generation_;
    // Shutdowns requested so far, counted under stop_lock_ together with the stop flag, so that an
    // initialisation that a shutdown overtook never clears the flag or starts an update thread.
    std::mutex stop_lock_;
    std::uint64_t shutdowns_ = 0;
    mutable std::mutex state_lock_;
    ServiceState state_;
    mutable std::mutex request_lock_;
};

}  // namespace kelvra::sdk
