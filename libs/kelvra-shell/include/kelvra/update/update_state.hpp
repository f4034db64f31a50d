// update-state.json: the update loop's memory across runs (a pending installation, counted failures, the
// pause, the last announced version and the day of the last daily check report).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvra {

struct PendingUpdate {
    std::string from;
    std::string to;
    std::string channel;
    bool rollback = false;
    std::uint64_t at = 0;  // Unix seconds when the installer was started

    bool operator==(const PendingUpdate&) const = default;
};

struct UpdateState {
    std::optional<PendingUpdate> pending;
    std::uint32_t fails = 0;
    std::uint64_t paused_until = 0;
    std::optional<std::string> announced;
    std::string check_day;

    bool operator==(const UpdateState&) const = default;
};

inline constexpr std::string_view kUpdateStateFile = "update-state.json";

// The state in the file's text; none for anything but a valid state (wrong types, a pending object without
// one of its keys, duplicate keys, trailing text).
std::optional<UpdateState> parse_update_state(std::string_view text);
// Pretty-printed with two-space indentation, keys in declared order.
std::string update_state_text(const UpdateState& state);

// The state in `data_dir`; the default state when the file is missing, unreadable or invalid.
UpdateState load_update_state(const std::filesystem::path& data_dir);
// Writes it atomically; errors are ignored.
void save_update_state(const std::filesystem::path& data_dir, const UpdateState& state);

}  // namespace kelvra
