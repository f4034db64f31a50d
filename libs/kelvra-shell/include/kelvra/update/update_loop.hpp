// The update loop and the update start-up, over the few things they need from the rest of the application so
// that tests drive them with their own clock, service and user.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvra/update/update_check.hpp"

namespace kelvra {

struct UpdateTimings {
    std::uint64_t first_delay;
    std::uint64_t interval;
    std::uint64_t idle_threshold;
    std::uint64_t busy_wait;
    std::uint64_t recheck_wait;
    std::uint64_t pause;
};
inline constexpr UpdateTimings kStagingTimings{60, 600, 90, 20, 60, 3600};
inline constexpr UpdateTimings kStableTimings{600, 21600, 600, 60, 180, 604800};
inline constexpr std::uint32_t kUpdateFailureLimit = 3;

// s whole seconds times (80 + n mod 41) / 100, n being the sub-second nanoseconds of the wall clock.
std::chrono::nanoseconds jitter_delay(std::uint64_t secs, std::uint64_t subsecond_nanos);
std::chrono::nanoseconds jitter_delay(std::uint64_t secs);

struct UpdateContext {
    std::filesystem::path data_dir;
    std::string running_version;
    bool staging = false;
    std::function<CheckOutcome()> check;
    std::function<std::uint64_t()> now;  // Unix seconds
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::string()> local_date;  // YYYY-MM-DD
    std::function<std::chrono::nanoseconds(std::uint64_t secs)> jitter;
    // Waits; false ends the loop (the application is going away).
    std::function<bool(std::chrono::nanoseconds)> sleep;
    std::function<std::optional<std::string>(std::uint64_t idle_threshold_secs)> user_busy;
    std::function<void(std::string_view)> log;
    std::function<void(std::string_view, nlohmann::json)> track;
    std::function<void()> flush_soon;
    // Whether the before-install hook has run in this process.
    std::function<bool()> installer_launched;
    // The installer did not start after the before-install hook ran: flush, start this version again, end.
    std::function<void()> relaunch_and_exit;
    // The installer has started: end the application.
    std::function<void()> exit_for_install;

    const UpdateTimings& timings() const { return staging ? kStagingTimings : kStableTimings; }
    std::string channel() const { return staging ? "staging" : "stable"; }
};

// Returns when `sleep` says to stop or once an installer has been started.
void update_loop(const UpdateContext& context);

void record_update_failure(const UpdateContext& context, std::string_view stage, std::string_view error,
                           std::string_view from, std::string_view to);

// Start-up steps 2 to 4: concludes a pending installation and saves the state.
void conclude_pending_update(const UpdateContext& context, const std::vector<std::string>& args,
                             const std::filesystem::path& temp_dir, std::string_view package_name);

// Staging when KELVRA_UPDATE_CHANNEL (trimmed) or else the UpdateChannel value (trimmed) is "staging" in any
// ASCII case.
bool staging_channel(const char* env_value, const std::optional<std::string>& registry_value);

}  // namespace kelvra
