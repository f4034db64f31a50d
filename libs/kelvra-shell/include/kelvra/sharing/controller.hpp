// The sharing controller's parts below start_sharing and stop_sharing: the controller thread's body, its
// waits, the start attempt, the consent it records and the system-event listener.
#pragma once

#include "kelvra/events.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {
class Folders;
}

namespace webshell {
class AppHandle;
}

namespace kelvra {

struct Sharing;
struct Shell;
class SharingClient;
class SharingClock;

// Retry waits after failures: 15 s at first, then min(b, 300 s) x 2 after each wait.
inline constexpr std::chrono::seconds kFirstRetryWait{15};
// The start attempts while not sharing, in minutes, shared with the analytics sender.
inline constexpr std::uint64_t kBackoffMinutes[] = {1, 2, 5, 15, 30, 60};

// The controller thread's body for generation `generation`; returns when that generation has ended.
void run_sharing_controller(const webshell::AppHandle& app, std::uint64_t generation);

// Waits `duration` on the record's clock in 500 ms steps, reporting pending state changes at each step. True
// to go on (time up or woken; the caller clears the wake flag); false when the generation changed.
bool wait_or_stop(Sharing& record, std::uint64_t generation, std::chrono::milliseconds duration);

// n seconds stretched to 80-120 % by the nanoseconds of the wall clock's current second, exact to 10 ms.
std::chrono::milliseconds jittered(std::uint64_t seconds, std::chrono::nanoseconds since_epoch);
std::chrono::milliseconds jittered(std::uint64_t seconds, SharingClock& clock);

// A start of the local service (stopping it first when `restart`); whether the next attempt must stop it first.
bool try_start(const webshell::AppHandle& app, SharingClient& client, bool restart);

struct ConsentPayload {
    std::string text;
    nlohmann::json metadata;
};
ConsentPayload consent_payload(const webshell::AppHandle& app, const Shell& shell);

// The upper 32 bits of the 64-bit FNV-1a hash of the key's bytes, as 8 lower-case hexadecimal digits.
std::string api_key_fingerprint(std::string_view api_key);
// {"deviceId", "key", "version"} of a consent recorded with the built-in API key.
nlohmann::json consent_recorded_value(std::string_view device_id);
bool consent_recorded_for(const Shell& shell, std::string_view device_id);

// Tags the analytics person with the sharing device id once per id; nothing while analytics is off.
void tag_device_id(std::string_view device_id);

std::filesystem::path sdk_storage_dir(const platform::Folders& folders);

// The system-event listener: wakes the controller's back-off wait in the states starting, waiting and error.
void on_system_event(const webshell::AppHandle& app, SystemEvent kind);

}  // namespace kelvra
