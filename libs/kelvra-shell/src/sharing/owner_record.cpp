/*
 * Keeps a small JSON record of which application process currently owns sharing, in a fixed file
 * under the shared data folder. The record holds appId, appName, pid, since and an optional
 * deviceId. Writing goes through owner_file_text and an atomic write. Reading parses strictly and
 * rejects the whole record on any malformed field. live_owner_info accepts a record only while its
 * pid still maps to a running process image, and forget_owner_record deletes the file only when
 * the calling process wrote it.
 */
#include "kelvra/sharing/owner.hpp"

#include "json_reader.hpp"
#include "kelvra/files.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/sys.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>

namespace kelvra {

namespace {

// Yields nullopt when the key is absent or holds a non-string, so a numeric "appId" makes the
// whole record unreadable.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Only non-negative integers pass; negative numbers and floats such as 12.5 yield nullopt.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace

std::filesystem::path owner_file_path(const platform::Folders& folders) {
    return shared_data_folder(folders) / "sharing-owner.json";
}

std::optional<OwnerInfo> parse_owner_text(std::string_view bytes) {
    // A leading byte-order mark is stripped first, and a document that repeats a key is refused
    // rather than resolved to one of the values.
    auto parsed = detail::parse_json_text(strip_bom(bytes), detail::DuplicateKeys::Refuse);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& object = *parsed;
    auto app_id = text_member(object, "appId");
    auto app_name = text_member(object, "appName");
    const auto pid = unsigned_member(object, "pid");
    const auto since = unsigned_member(object, "since");
    // A pid of 4294967296 fits the uint64 read but exceeds uint32, so the record is rejected
    // rather than truncated.
    if (!app_id || !app_name || !pid || !since || *pid > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    OwnerInfo info{std::move(*app_id), std::move(*app_name), static_cast<std::uint32_t>(*pid), std::nullopt, *since};
    // A missing or null deviceId leaves it empty, but any other non-string value rejects the whole
    // record.
    if (const auto it = object.find("deviceId"); it != object.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        info.device_id = it->get<std::string>();
    }
    return info;
}

std::optional<OwnerInfo> read_owner_file(const std::filesystem::path& path) {
    const FileLoad<std::string> load = read_file_bytes(path);
    if (!load.is_loaded()) return std::nullopt;
    return parse_owner_text(load.value);
}

std::string owner_file_text(const OwnerInfo& info) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["appId"] = info.app_id;
    object["appName"] = info.app_name;
    object["pid"] = info.pid;
    // An absent device id is written as explicit null, which parse_owner_text reads back as empty.
    object["deviceId"] = info.device_id ? nlohmann::ordered_json(*info.device_id) : nlohmann::ordered_json(nullptr);
    object["since"] = info.since;
    return detail::to_pretty_json(object);
}

// Whether the atomic write succeeded is not reported to the caller.
void write_owner_file(const std::filesystem::path& path, const OwnerInfo& info) {
    (void)atomic_write(path, owner_file_text(info));
}

std::optional<OwnerInfo> live_owner_info(const std::filesystem::path& path, platform::Processes& processes) {
    auto info = read_owner_file(path);
    // Pid 0 never counts as an owner, and any other pid counts only while an image path can be
    // found for it.
    if (!info || info->pid == 0 || !process_image_name(processes, info->pid)) return std::nullopt;
    return info;
}

void forget_owner_record(const std::filesystem::path& path, std::uint32_t self_pid) {
    const auto info = read_owner_file(path);
    // A record naming another pid is left in place, so one process cannot erase another's claim.
    if (!info || info->pid != self_pid) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace kelvra
