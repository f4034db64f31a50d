/*
 * Reads and writes the updater's small JSON state: the pending install, the failure count, the end
 * of a pause, the last announced version and the last check day. Parsing is strict: duplicate
 * keys, a wrong type or an out-of-range number rejects the whole file, and load_update_state then
 * falls back to a default state. Writing always emits every key in a fixed order, with null for an
 * absent pending or announced value.
 */
#include "kelvra/update/update_state.hpp"

#include <limits>

#include "json_reader.hpp"
#include "kelvra/files.hpp"

namespace kelvra {
namespace {

using nlohmann::json;

// Accepts only JSON unsigned integers, so negative numbers, fractions and numeric strings are all
// refused, as are values above max.
std::optional<std::uint64_t> unsigned_value(const json& value, std::uint64_t max) {
    if (!value.is_number_unsigned()) return std::nullopt;
    const auto n = value.get<std::uint64_t>();
    if (n > max) return std::nullopt;
    return n;
}

// Every field is required. One missing or mistyped field makes the whole pending record
// unreadable, and with it the whole state.
std::optional<PendingUpdate> parse_pending(const json& value) {
    if (!value.is_object()) return std::nullopt;
    PendingUpdate pending;
    for (auto [key, field] : {std::pair{"from", &pending.from}, std::pair{"to", &pending.to},
                              std::pair{"channel", &pending.channel}}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    const auto rollback = value.find("rollback");
    if (rollback == value.end() || !rollback->is_boolean()) return std::nullopt;
    pending.rollback = rollback->get<bool>();
    const auto at = value.find("at");
    if (at == value.end()) return std::nullopt;
    const auto secs = unsigned_value(*at, std::numeric_limits<std::uint64_t>::max());
    if (!secs) return std::nullopt;
    pending.at = *secs;
    return pending;
}

}  // namespace

std::optional<UpdateState> parse_update_state(std::string_view text) {
    auto parsed = detail::parse_json_text(strip_bom(text), detail::DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& root = *parsed;
    UpdateState state;
    // An absent or null pending value means nothing is pending, but a present, malformed record
    // fails the parse rather than being dropped.
    if (const auto it = root.find("pending"); it != root.end() && !it->is_null()) {
        state.pending = parse_pending(*it);
        if (!state.pending) return std::nullopt;
    }
    if (const auto it = root.find("fails"); it != root.end()) {
        // fails must fit in 32 bits, the size of the field it is stored in.
        const auto fails = unsigned_value(*it, std::numeric_limits<std::uint32_t>::max());
        if (!fails) return std::nullopt;
        state.fails = static_cast<std::uint32_t>(*fails);
    }
    if (const auto it = root.find("paused_until"); it != root.end()) {
        const auto until = unsigned_value(*it, std::numeric_limits<std::uint64_t>::max());
        if (!until) return std::nullopt;
        state.paused_until = *until;
    }
    if (const auto it = root.find("announced"); it != root.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        state.announced = it->get<std::string>();
    }
    if (const auto it = root.find("check_day"); it != root.end()) {
        if (!it->is_string()) return std::nullopt;
        state.check_day = it->get<std::string>();
    }
    return state;
}

std::string update_state_text(const UpdateState& state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (state.pending) {
        nlohmann::ordered_json pending = nlohmann::ordered_json::object();
        pending["from"] = state.pending->from;
        pending["to"] = state.pending->to;
        pending["channel"] = state.pending->channel;
        pending["rollback"] = state.pending->rollback;
        pending["at"] = state.pending->at;
        out["pending"] = std::move(pending);
    } else {
        out["pending"] = nullptr;
    }
    out["fails"] = state.fails;
    out["paused_until"] = state.paused_until;
    out["announced"] = state.announced ? nlohmann::ordered_json(*state.announced) : nlohmann::ordered_json(nullptr);
    out["check_day"] = state.check_day;
    return detail::to_pretty_json(out);
}

// A missing or unreadable file and an unparsable one both give the default state, so a damaged
// file clears the pending install, the failure count and any pause.
UpdateState load_update_state(const std::filesystem::path& data_dir) {
    const FileLoad<std::string> file = read_file_bytes(data_dir / kUpdateStateFile);
    if (!file.is_loaded()) return {};
    return parse_update_state(file.value).value_or(UpdateState{});
}

// The result of atomic_write is discarded, so a failed save goes unreported.
void save_update_state(const std::filesystem::path& data_dir, const UpdateState& state) {
    (void)atomic_write(data_dir / kUpdateStateFile, update_state_text(state));
}

}  // namespace kelvra
