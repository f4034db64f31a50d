/*
 * Keeps the settings as a JSON object map behind a mutex and mirrors every change to settings.json
 * in the data folder. Reads copy values out under values_lock_. settings_set and settings_remove
 * change the map, then rewrite the whole file through save_settings. Loading strips a byte-order
 * mark and lets later duplicate keys win. The typed getters return nullopt for a missing key or a
 * value of the wrong type.
 */
#include "kelvra/settings.hpp"

#include "json_reader.hpp"

#include <utility>
#include <vector>

namespace kelvra {

using json = nlohmann::json;

bool is_reserved_setting_key(std::string_view key) { return key.starts_with(settings_keys::shell_prefix); }

namespace {

// Levels a value under one key may have: the settings object itself takes one of the reader's levels.
constexpr std::size_t kMaxValueDepth = detail::kMaxJsonDepth - 1;

}  // namespace

// Only objects and arrays count as levels, so [[1]] has two and a scalar has none. The walk stops
// at the first structured node that would exceed kMaxValueDepth.
bool setting_value_too_deep(const nlohmann::json& value) {
    // Without recursion: a value from the page may be nested far deeper than the stack allows.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth + 1 > kMaxValueDepth) return true;
        for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

std::string setting_value_too_deep_text() {
    return "value nested deeper than " + std::to_string(kMaxValueDepth) + " levels";
}

SettingsStore::SettingsStore(SettingsLoad load)
    : path_(std::move(load.path)), load_note_(std::move(load.note)), values_(std::move(load.values)) {}

SettingsMap SettingsStore::snapshot() const {
    std::lock_guard lock(values_lock_);
    return values_;
}

std::optional<json> settings_get(const SettingsStore& store, std::string_view key) {
    std::lock_guard lock(store.values_lock_);
    const auto it = store.values_.find(key);
    if (it == store.values_.end()) return std::nullopt;
    return it->second;
}

void settings_set(SettingsStore& store, std::string_view key, json value) {
    {
        std::lock_guard lock(store.values_lock_);
        // The lock is released before saving, so the file write does not hold up readers.
        store.values_.insert_or_assign(std::string(key), std::move(value));
    }
    save_settings(store);
}

void settings_remove(SettingsStore& store, std::string_view key) {
    {
        std::lock_guard lock(store.values_lock_);
        if (const auto it = store.values_.find(key); it != store.values_.end()) store.values_.erase(it);
    }
    save_settings(store);
}

void save_settings(SettingsStore& store) {
    // save_lock_ keeps writes in order, and the snapshot is taken inside it. Of two overlapping
    // saves, the later one writes a map that already holds both changes.
    std::lock_guard save(store.save_lock_);
    const SettingsMap copy = store.snapshot();
    (void)write_settings_file(store.path_, copy);
}

std::optional<bool> settings_get_bool(const SettingsStore& store, std::string_view key) {
    const std::optional<json> v = settings_get(store, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::uint64_t> settings_get_u64(const SettingsStore& store, std::string_view key) {
    const std::optional<json> v = settings_get(store, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A signed number is accepted only when non-negative, so -1 gives nullopt; floating values
    // give nullopt too.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> settings_get_string(const SettingsStore& store, std::string_view key) {
    std::optional<json> v = settings_get(store, key);
    if (!v || !v->is_string()) return std::nullopt;
    // Moves the string out of the local copy instead of copying it a second time.
    return std::move(v->get_ref<std::string&>());
}

JsonFileLoad<SettingsMap> read_json_file(const std::filesystem::path& path) {
    return read_state_file<SettingsMap>(path, parse_settings_text);
}

JsonFileLoad<SettingsMap> parse_settings_text(std::string_view bytes) {
    // A top-level value that isn't an object, such as [], is unreadable and reports its type name.
    auto parsed = detail::parse_json_text(strip_bom(bytes), detail::DuplicateKeys::KeepLast);
    if (!parsed) return JsonFileLoad<SettingsMap>::unreadable(parsed.error());
    json& doc = *parsed;
    if (!doc.is_object()) {
        return JsonFileLoad<SettingsMap>::unreadable(std::string("type must be object, but is ") + doc.type_name());
    }
    return JsonFileLoad<SettingsMap>::loaded(std::move(doc.get_ref<json::object_t&>()));
}

std::string settings_file_text(const SettingsMap& values) {
    // An object_t copy is cheap next to the file write; json has no view over an existing map.
    return detail::to_pretty_json(json(values));
}

base::Status write_settings_file(const std::filesystem::path& path, const SettingsMap& values) {
    return atomic_write(path, settings_file_text(values));
}

SettingsLoad load_settings(const std::filesystem::path& data_dir) {
    std::filesystem::path path = data_dir / "settings.json";
    // Whatever load_state_file returns, a missing value becomes an empty map, and its note is kept
    // for the start log.
    StateFileLoad<SettingsMap> load = load_state_file<SettingsMap>(path, read_json_file, write_settings_file);
    return {std::move(path), load.value ? std::move(*load.value) : SettingsMap{}, std::move(load.note)};
}

}  // namespace kelvra
