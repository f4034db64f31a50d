// The consent record: which terms the user accepted, when, the text shown and its language; kept in
// consent.json and held in memory by the ConsentStore.
#pragma once

#include "base/result.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/state_file.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace webshell {
class AppHandle;
}

namespace kelvra {

struct Shell;

// The version of the current terms; only a record of this version counts as consent.
inline constexpr std::uint32_t CONSENT_VERSION = 2;

struct ConsentRecord {
    std::uint32_t version = 0;
    std::uint64_t accepted_at = 0;  // Unix seconds ("acceptedAt")
    std::optional<std::string> text;
    std::optional<std::string> locale;

    friend bool operator==(const ConsentRecord&, const ConsentRecord&) = default;
};

// Reads a record from a parsed value: an object with "version" and "acceptedAt" (whole numbers in range) and
// optional "text" and "locale" (text or null; other keys ignored), or an array of two to four values in that
// order. The error text says what does not fit.
base::Result<ConsentRecord> consent_from_json(const nlohmann::json& value);

// Reads consent.json strictly: Missing when absent; Unreadable for anything but one record (a key given twice,
// a negative or fractional number, trailing characters...). A leading byte-order mark is dropped.
JsonFileLoad<ConsentRecord> read_consent(const std::filesystem::path& path);
// The same rules over a file's bytes: Loaded or Unreadable.
JsonFileLoad<ConsentRecord> parse_consent_text(std::string_view bytes);

// The file's bytes: "version", "acceptedAt", then "text" and "locale" only when present; two-space
// indentation, no trailing newline.
std::string consent_file_text(const ConsentRecord& record);

// Serialises and writes with atomic_write.
base::Status write_consent_file(const std::filesystem::path& path, const ConsentRecord& record);

// What the start-up load found and what it had to repair.
struct ConsentLoad {
    std::filesystem::path path;  // consent.json in the data folder
    std::optional<ConsentRecord> record;
    std::optional<std::string> note;
};

// The start-up load of consent.json with consent.bak.json; when that gives no record, the one-time migration
// from the "shell.consent" setting (with "shell.consentText" as its text when it has none), which writes
// both files.
ConsentLoad load_consent(const std::filesystem::path& data_dir, const SettingsMap& settings);

// consent.json's path and the record in force for this run, behind one lock.
class ConsentStore {
public:
    explicit ConsentStore(ConsentLoad load);
    ConsentStore(const ConsentStore&) = delete;
    ConsentStore& operator=(const ConsentStore&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A copy of the record in force.
    std::optional<ConsentRecord> record() const;
    void replace(ConsentRecord record);
    void clear();

private:
    const std::filesystem::path path_;
    mutable std::mutex lock_;
    std::optional<ConsentRecord> record_;
};

inline std::optional<ConsentRecord> consent_record(const ConsentStore& store) { return store.record(); }

// acceptedAt of the record in force when it is of the current version, else none.
std::optional<std::uint64_t> consent_accepted_at(const ConsentStore& store);
std::optional<std::uint64_t> consent_accepted_at(const Shell& shell);

// False while the shell's state is not registered; otherwise whether a record of the current version is in
// force.
bool consent_is_valid(const webshell::AppHandle& app);

}  // namespace kelvra
