// The settings store: an ordered map from text keys to JSON values, kept in memory and written in full to
// settings.json after every change.
#pragma once

#include "base/result.hpp"
#include "kelvra/state_file.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

// Keys in byte order of their UTF-8 text.
using SettingsMap = nlohmann::json::object_t;

// Every key the system keeps in settings.json. Keys beginning "shell." belong to the shell and are never set
// by the page; keys beginning "_" are the tracker's own bookkeeping.
namespace settings_keys {
inline constexpr std::string_view paused = "paused";                  // bool, default false
inline constexpr std::string_view idle_min = "idleMin";               // whole minutes, default 3
inline constexpr std::string_view ignored_apps = "ignoredApps";       // [{exe, name}], default []
inline constexpr std::string_view retention_days = "retentionDays";   // whole days, default 90
inline constexpr std::string_view last_seen_date = "_lastSeenDate";   // "%Y-%m-%d"
inline constexpr std::string_view prune_hold_from = "_pruneHoldFrom"; // "%Y-%m-%d"
inline constexpr std::string_view language = "shell.language";        // language code, "" = the system's
inline constexpr std::string_view consent = "shell.consent";          // {version, acceptedAt}
inline constexpr std::string_view consent_text = "shell.consentText";
inline constexpr std::string_view consent_locale = "shell.consentLocale";
inline constexpr std::string_view consent_recorded = "shell.consentRecorded";  // {deviceId, version, key}
inline constexpr std::string_view autostart_wanted = "shell.autostartWanted";  // bool
inline constexpr std::string_view tray_hint_shown = "shell.trayHintShown";     // presence alone counts
inline constexpr std::string_view shell_prefix = "shell.";
}  // namespace settings_keys

inline constexpr std::uint64_t kDefaultIdleMin = 3;
inline constexpr std::uint64_t kDefaultRetentionDays = 90;

// Whether the web page is refused when it tries to set this key.
bool is_reserved_setting_key(std::string_view key);

// Whether a value has more levels of arrays and objects than settings.json can hold under one key: the file's
// own object is one level more, and its reader sets aside deeper files.
bool setting_value_too_deep(const nlohmann::json& value);
// The error a value that is too deep is refused with.
std::string setting_value_too_deep_text();

// What the start-up load found: the map (empty when nothing could be loaded) and what it had to repair.
struct SettingsLoad {
    std::filesystem::path path;  // settings.json in the data folder
    SettingsMap values;
    std::optional<std::string> note;
};

class SettingsStore {
public:
    explicit SettingsStore(SettingsLoad load);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // What the start-up load had to repair; logged once by the setup.
    const std::optional<std::string>& load_note() const { return load_note_; }
    SettingsMap snapshot() const;

private:
    friend std::optional<nlohmann::json> settings_get(const SettingsStore& store, std::string_view key);
    friend void settings_set(SettingsStore& store, std::string_view key, nlohmann::json value);
    friend void settings_remove(SettingsStore& store, std::string_view key);
    friend void save_settings(SettingsStore& store);

    const std::filesystem::path path_;
    const std::optional<std::string> load_note_;
    mutable std::mutex values_lock_;
    SettingsMap values_;
    std::mutex save_lock_;  // taken before values_lock_, held for one whole save
};

// A copy of the stored value; none when the key is absent.
std::optional<nlohmann::json> settings_get(const SettingsStore& store, std::string_view key);
// Insert or replace, then save.
void settings_set(SettingsStore& store, std::string_view key, nlohmann::json value);
// Remove when present, then save in any case.
void settings_remove(SettingsStore& store, std::string_view key);
// Writes the whole map to settings.json; saves run one at a time, the file written last holds the newest
// map, and a failed write is dropped (the values in memory stand).
void save_settings(SettingsStore& store);

// Typed reads: a missing key or a value of another type gives none; the caller applies its default.
std::optional<bool> settings_get_bool(const SettingsStore& store, std::string_view key);
// Whole non-negative numbers only (5 reads, 5.0 and -1 do not).
std::optional<std::uint64_t> settings_get_u64(const SettingsStore& store, std::string_view key);
std::optional<std::string> settings_get_string(const SettingsStore& store, std::string_view key);

// Reads settings.json: Missing when absent; Unreadable unless it holds one JSON object (a leading byte-order
// mark is dropped; a key given twice keeps its last value).
JsonFileLoad<SettingsMap> read_json_file(const std::filesystem::path& path);
// The same rules over a file's bytes: Loaded or Unreadable.
JsonFileLoad<SettingsMap> parse_settings_text(std::string_view bytes);

// The file's bytes: one object in key order, two-space indentation, no trailing newline.
std::string settings_file_text(const SettingsMap& values);

// Serialises and writes with atomic_write.
base::Status write_settings_file(const std::filesystem::path& path, const SettingsMap& values);

// The start-up load of settings.json in the data folder: an unreadable file is set aside, a missing or
// set-aside one restored from settings.bak.json, a good one refreshes that backup.
SettingsLoad load_settings(const std::filesystem::path& data_dir);

}  // namespace kelvra
