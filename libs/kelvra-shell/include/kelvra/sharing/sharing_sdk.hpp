// What the sharing controller needs of the sharing SDK, as a narrow interface: the SDK's client for one owner
// cycle (or one delegate consent attempt) and the SDK's process-wide questions. The application's SDK
// implements it over the sharing SDK library; tests give the controller a scripted one.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvra {

struct SharingClientConfig {
    std::string api_key;
    std::string device_name;
    std::string app_version;
    std::string harvester_name;
    std::filesystem::path storage_dir;
    bool log_to_file = true;
    bool debug = false;
};

class SharingClient {
public:
    virtual ~SharingClient() = default;
    // The service state says running with a port, and the service answers on that port.
    virtual bool service_up() = 0;
    // Loads the native library and brings its local service up (may take minutes: downloads).
    virtual base::Status initialize() = 0;
    virtual bool is_service_running() = 0;
    virtual base::Result<std::string> native_device_id() = 0;
    // GET "/status" of the local service, under the client's request lock.
    virtual base::Result<nlohmann::json> service_status() = 0;
    // POST "/start": whether the service was newly started.
    virtual base::Result<bool> start_service() = 0;
    virtual base::Result<bool> stop_service() = 0;
    virtual void shutdown_session() = 0;
    virtual base::Result<nlohmann::json> record_consent(const std::string& device_id, const std::string& text,
                                                        const nlohmann::json& metadata) = 0;
};

class SharingSdk {
public:
    virtual ~SharingSdk() = default;
    virtual base::Result<std::shared_ptr<SharingClient>> create_client(const SharingClientConfig& config) = 0;
    // The loaded native library's version text; none when no library is loaded.
    virtual std::optional<std::string> library_version() = 0;
    virtual bool use_alternate_domain() = 0;
};

// The sharing SDK library behind the interface above.
std::shared_ptr<SharingSdk> library_sharing_sdk();

// What the controller drives, kept as managed state of the application; without it, the sharing SDK library
// and the crash watcher of the shell.
struct SharingServices {
    std::shared_ptr<SharingSdk> sdk;
    // Starts the owner's crash watcher for the data folder.
    std::function<base::Status(const std::filesystem::path&)> start_owner_watcher;
    // The folder of the machine-wide owner lock; empty: machine_lock_folder() (/tmp).
    std::filesystem::path owner_lock_folder;
};

}  // namespace kelvra
