/*
 * Reads, writes and holds the user's consent record. A record comes from JSON as an object or a
 * 2-to-4 element array: version and acceptedAt are required, text and locale are optional. It is
 * written back as an object in a fixed member order. ConsentStore keeps the record behind a mutex,
 * and consent counts as valid only while the stored version equals CONSENT_VERSION. load_consent
 * prefers consent.json and otherwise migrates a record kept in the settings, writing it out.
 */
#include "kelvra/consent.hpp"

#include "json_reader.hpp"
#include "kelvra/shell.hpp"

#include "webshell/app.hpp"

#include <limits>
#include <utility>

namespace kelvra {

using json = nlohmann::json;

namespace {

// Accepts an unsigned JSON integer, or a signed one that isn't negative, up to max. Floats, text,
// booleans and negative numbers are refused with a message naming the field and the range.
base::Result<std::uint64_t> whole_number(const json& v, const char* field, std::uint64_t max) {
    const auto refuse = [&] {
        return base::Error{std::string("\"") + field + "\" must be a whole number from 0 to " + std::to_string(max)};
    };
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
        return refuse();
    }
    if (n > max) return refuse();
    return n;
}

base::Result<std::optional<std::string>> optional_text(const json& v, const char* field) {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>{v.get<std::string>()};
    return base::Error{std::string("\"") + field + "\" must be a text or null"};
}

// Builds the record from its four fields as found (null pointers for absent ones).
base::Result<ConsentRecord> record_from_fields(const json* version, const json* accepted_at, const json* text,
                                               const json* locale) {
    // text and locale, when present, must be text or null. version is range-checked against the
    // uint32 maximum before the cast, so it cannot wrap.
    if (version == nullptr) return base::Error{"missing field \"version\""};
    if (accepted_at == nullptr) return base::Error{"missing field \"acceptedAt\""};
    ConsentRecord record;
    auto v = whole_number(*version, "version", std::numeric_limits<std::uint32_t>::max());
    if (!v) return base::Error{v.error()};
    record.version = static_cast<std::uint32_t>(*v);
    auto at = whole_number(*accepted_at, "acceptedAt", std::numeric_limits<std::uint64_t>::max());
    if (!at) return base::Error{at.error()};
    record.accepted_at = *at;
    if (text != nullptr) {
        auto t = optional_text(*text, "text");
        if (!t) return base::Error{t.error()};
        record.text = std::move(*t);
    }
    if (locale != nullptr) {
        auto l = optional_text(*locale, "locale");
        if (!l) return base::Error{l.error()};
        record.locale = std::move(*l);
    }
    return record;
}

// A pointer into object, or null when the key is missing.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// The array form is positional: [version, acceptedAt, text, locale]. Example: [2, 100] gives
// version 2, acceptedAt 100 and no text or locale, while [2] or a five-element array is refused.
base::Result<ConsentRecord> consent_from_json(const json& value) {
    if (value.is_object()) {
        return record_from_fields(member(value, "version"), member(value, "acceptedAt"), member(value, "text"),
                                  member(value, "locale"));
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        if (n < 2 || n > 4) {
            return base::Error{"a consent record array holds 2 to 4 values, not " + std::to_string(n)};
        }
        return record_from_fields(&value[0], &value[1], n > 2 ? &value[2] : nullptr, n > 3 ? &value[3] : nullptr);
    }
    return base::Error{std::string("a consent record is an object or an array, not ") + value.type_name()};
}

JsonFileLoad<ConsentRecord> read_consent(const std::filesystem::path& path) {
    return read_state_file<ConsentRecord>(path, parse_consent_text);
}

// A leading BOM is stripped and duplicate keys are refused, so a file with two "version" members
// is unreadable instead of one silently winning.
JsonFileLoad<ConsentRecord> parse_consent_text(std::string_view bytes) {
    auto parsed = detail::parse_json_text(strip_bom(bytes), detail::DuplicateKeys::Refuse);
    if (!parsed) return JsonFileLoad<ConsentRecord>::unreadable(parsed.error());
    auto record = consent_from_json(*parsed);
    if (!record) return JsonFileLoad<ConsentRecord>::unreadable(record.error());
    return JsonFileLoad<ConsentRecord>::loaded(std::move(*record));
}

// Members absent from the record are left out, so the text reads back through consent_from_json as
// the same record.
std::string consent_file_text(const ConsentRecord& record) {
    nlohmann::ordered_json out;
    out["version"] = record.version;
    out["acceptedAt"] = record.accepted_at;
    if (record.text) out["text"] = *record.text;
    if (record.locale) out["locale"] = *record.locale;
    return detail::to_pretty_json(out);
}

base::Status write_consent_file(const std::filesystem::path& path, const ConsentRecord& record) {
    return atomic_write(path, consent_file_text(record));
}

ConsentStore::ConsentStore(ConsentLoad load) : path_(std::move(load.path)), record_(std::move(load.record)) {}

// Returns a copy taken under the lock.
std::optional<ConsentRecord> ConsentStore::record() const {
    std::lock_guard lock(lock_);
    return record_;
}

void ConsentStore::replace(ConsentRecord record) {
    std::lock_guard lock(lock_);
    record_ = std::move(record);
}

void ConsentStore::clear() {
    std::lock_guard lock(lock_);
    record_.reset();
}

// A record of any other version counts as no consent.
std::optional<std::uint64_t> consent_accepted_at(const ConsentStore& store) {
    const std::optional<ConsentRecord> record = store.record();
    if (!record || record->version != CONSENT_VERSION) return std::nullopt;
    return record->accepted_at;
}

std::optional<std::uint64_t> consent_accepted_at(const Shell& shell) { return consent_accepted_at(shell.consent_store); }

// False when the app has no Shell state.
bool consent_is_valid(const webshell::AppHandle& app) {
    const Shell* shell = app.try_state<Shell>();
    return shell != nullptr && consent_accepted_at(*shell).has_value();
}

ConsentLoad load_consent(const std::filesystem::path& data_dir, const SettingsMap& settings) {
    std::filesystem::path path = data_dir / "consent.json";
    StateFileLoad<ConsentRecord> load = load_state_file<ConsentRecord>(path, read_consent, write_consent_file);
    // A readable consent.json wins, and the settings are not consulted.
    if (load.value) return {std::move(path), std::move(load.value), std::move(load.note)};

    // Older releases kept the consent only in the settings.
    const auto stored = settings.find(settings_keys::consent);
    if (stored == settings.end()) return {std::move(path), std::nullopt, std::move(load.note)};
    // A settings value that isn't a valid record is dropped, leaving no consent. Text missing from
    // the record may come from the separate consent-text setting.
    auto migrated = consent_from_json(stored->second);
    if (!migrated) return {std::move(path), std::nullopt, std::move(load.note)};
    ConsentRecord record = std::move(*migrated);
    if (!record.text) {
        const auto text = settings.find(settings_keys::consent_text);
        if (text != settings.end() && text->second.is_string()) record.text = text->second.get<std::string>();
    }

    (void)write_consent_file(path, record);
    (void)write_consent_file(sibling_path(path, ".bak.json"), record);
    // The note keeps any note from loading the file. The two writes above ignore failures, so the
    // migrated record is still used for this run.
    std::string note = load.note ? *load.note + "; consent migrated from settings.json"
                                 : std::string("consent migrated from settings.json to consent.json");
    return {std::move(path), std::move(record), std::move(note)};
}

}  // namespace kelvra
