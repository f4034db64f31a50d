// A scripted sharing SDK for the controller tests: what each call answers, and what was asked of it.
#pragma once

#include "kelvra/sharing/sharing_sdk.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvra::testing {

// Shared by the fake SDK and every client it creates. The fields up to on_shutdown script the
// answers; the rest count and record calls. The fakes hold lock while they touch it.
struct FakeSdkScript {
    std::mutex lock;
    // Each failing call uses one up, so 2 makes the first two creations fail and the third
    // succeed.
    int create_failures = 0;      // the first creations fail with "boom"
    int initialize_failures = 0;  // the first initialisations fail with "no library"
    int consent_failures = 0;     // the first consent requests fail with "consent api down"
    bool start_is_new = true;
    // An empty value makes native_device_id fail.
    std::optional<std::string> device = "dev-1";
    // Answers GET /status; the default says sharing.
    std::function<base::Result<nlohmann::json>()> status = [] { return nlohmann::json{{"current_status", 1}}; };
    std::function<void()> on_shutdown;

    // Set by a successful initialize and cleared by shutdown_session; service_status refuses while
    // it is false.
    bool running = false;
    int creates = 0;
    int initializes = 0;
    int starts = 0;
    int stops = 0;
    int shutdowns = 0;
    std::vector<std::string> consent_devices;
    std::vector<nlohmann::json> consent_metadata;
};

// Every answer of this client comes from the shared script, so all clients of one SDK see the same
// state.
class FakeSharingClient final : public SharingClient {
public:
    explicit FakeSharingClient(std::shared_ptr<FakeSdkScript> script) : script_(std::move(script)) {}

    bool service_up() override {
        std::lock_guard lock(script_->lock);
        return script_->running;
    }
    base::Status initialize() override {
        std::lock_guard lock(script_->lock);
        ++script_->initializes;
        if (script_->initialize_failures > 0) {
            --script_->initialize_failures;
            return base::Error{"no library"};
        }
        script_->running = true;
        return {};
    }
    bool is_service_running() override { return service_up(); }
    base::Result<std::string> native_device_id() override {
        std::lock_guard lock(script_->lock);
        if (!script_->device) return base::Error{"empty device id"};
        return *script_->device;
    }
    base::Result<nlohmann::json> service_status() override {
        // The status hook is copied under the lock and called after the lock is released, so the
        // hook may lock the script itself.
        std::function<base::Result<nlohmann::json>()> status;
        {
            std::lock_guard lock(script_->lock);
            if (!script_->running) return base::Error{"call initialize() first"};
            status = script_->status;
        }
        return status();
    }
    base::Result<bool> start_service() override {
        std::lock_guard lock(script_->lock);
        ++script_->starts;
        return script_->start_is_new;
    }
    base::Result<bool> stop_service() override {
        std::lock_guard lock(script_->lock);
        ++script_->stops;
        return true;
    }
    void shutdown_session() override {
        // The hook runs outside the lock for the same reason, after running is already false.
        std::function<void()> hook;
        {
            std::lock_guard lock(script_->lock);
            ++script_->shutdowns;
            script_->running = false;
            hook = script_->on_shutdown;
        }
        if (hook) hook();
    }
    base::Result<nlohmann::json> record_consent(const std::string& device_id, const std::string&,
                                                const nlohmann::json& metadata) override {
        std::lock_guard lock(script_->lock);
        if (script_->consent_failures > 0) {
            --script_->consent_failures;
            return base::Error{"consent api down"};
        }
        // Only successful requests are recorded; the unnamed argument is not kept.
        script_->consent_devices.push_back(device_id);
        script_->consent_metadata.push_back(metadata);
        return nlohmann::json{{"success", true}};
    }

private:
    std::shared_ptr<FakeSdkScript> script_;
};

class FakeSharingSdk final : public SharingSdk {
public:
    explicit FakeSharingSdk(std::shared_ptr<FakeSdkScript> script) : script_(std::move(script)) {}

    // Counts the call and keeps the config before the failure check, so a failed creation still
    // shows in creates and last_config.
    base::Result<std::shared_ptr<SharingClient>> create_client(const SharingClientConfig& config) override {
        std::lock_guard lock(script_->lock);
        ++script_->creates;
        last_config = config;
        if (script_->create_failures > 0) {
            --script_->create_failures;
            return base::Error{"boom"};
        }
        // The fake is wrapped as a SharingClient pointer so that it fits the result type.
        return std::shared_ptr<SharingClient>(std::make_shared<FakeSharingClient>(script_));
    }
    std::optional<std::string> library_version() override { return "2.4.1"; }
    bool use_alternate_domain() override { return false; }

    // The config of the newest create_client call. It is written under the script's lock; the SDK
    // has no lock of its own.
    SharingClientConfig last_config;

private:
    std::shared_ptr<FakeSdkScript> script_;
};

}  // namespace kelvra::testing
