// The start, daily and uninstall reports: their rules as pure steps, so each can be checked on its own.
#pragma once

#include "kelvra/analytics/pipeline.hpp"
#include "kelvra/analytics/state.hpp"
#include "kelvra/crash/crash_entry.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {
class Folders;
}

namespace kelvra {

inline constexpr std::size_t kLogTailBytes = 16'384;
inline constexpr std::chrono::seconds kDailyFirstWait{120};
inline constexpr std::chrono::seconds kDailyPassWait{600};

// The campaign marker "(c-<token>)" or "(c-<token>-<campaign>)" in an installer name, letters A-Z taken as
// lower case; the first valid one.
std::optional<Campaign> parse_campaign(std::string_view installer_name);

// The last 16 KiB of a log (all of it when shorter), invalid UTF-8 replaced; empty when it cannot be read.
std::string read_log_tail(const std::filesystem::path& path);
// The five texts of a crash entry as event properties.
nlohmann::json crash_entry_properties(const CrashEntry& entry);
// hang_s and heartbeat_age_s of the last hang entry of a tail (null where the line carries no number).
nlohmann::json hang_numbers(std::string_view tail);

// The start report's log checks: when crash.log (hang.log) in `folder` is not empty and its length differs
// from the recorded one, its newest entry is sent as "crash_detected" ("app_hang"); the length is recorded
// in every case.
void check_crash_log(Analytics& analytics, const std::filesystem::path& folder, bool crash_loop, bool restarted);
void check_hang_log(Analytics& analytics, const std::filesystem::path& folder, bool restarted);

// The autostart check: the "autostart_changed" properties when the state changed outside the application
// (none when it did not, or on the first check).
std::optional<nlohmann::json> autostart_change(const std::optional<std::string>& recorded,
                                               const std::optional<std::string>& current);

// The folder the environment variable APPDATA names, else the roaming data folder the data-folder choice uses.
std::optional<std::filesystem::path> appdata_folder(const platform::Folders& folders);

// Entries of the folder whose names begin with "app.kelvra." and differ from `identifier`.
std::uint64_t other_kelvra_apps(const std::optional<std::filesystem::path>& app_data, std::string_view identifier);

// What the daily reporter waits with and asks the date of; tests replace it to run days in a moment.
class DailyClock {
public:
    virtual ~DailyClock() = default;
    // Sleeps; false ends the reporter (tests only).
    virtual bool sleep(std::chrono::seconds duration) = 0;
    virtual std::string today() = 0;
};

// The daily reporter: after 120 s, then every 600 s, one "daily_active" per local date with the properties
// `build_properties` gives, the date recorded and the sender woken.
void daily_reporter(Analytics& analytics, DailyClock& clock, const std::function<nlohmann::json()>& build_properties);

// The farewell page's address: <site>/<language path>/bye/?a=<slug>&v=<version>[&i=<install id>].
std::string bye_url(std::string_view site, std::string_view language_path, std::string_view slug,
                    std::string_view version, const std::optional<std::string>& install_id);

// The uninstall report's data folder among the candidates: the first holding install-id, else the first that
// exists, else the first.
std::filesystem::path uninstall_folder(const std::vector<std::filesystem::path>& candidates);

struct UninstallFacts {
    bool silent = false;
    bool reinstall = false;
    bool consented = false;                   // consent.json exists in the folder
    std::optional<std::uint64_t> installed_at;  // none without a state or installed_at
    bool had_install_id = false;
};
nlohmann::json uninstall_properties(const UninstallFacts& facts, std::uint64_t now_secs);

}  // namespace kelvra
