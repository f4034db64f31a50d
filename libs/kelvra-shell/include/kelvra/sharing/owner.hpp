// The sharing owner election among the maker's applications of the user: the owner lock that decides who
// shares, and the owner record sharing-owner.json in the shared folder that names the owner for the others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Folders;
class Processes;
}  // namespace platform

namespace webshell {
class AppHandle;
}

namespace kelvra {

class SharingClock;

struct OwnerInfo {
    std::string app_id;                    // "appId": the owner's product slug
    std::string app_name;                  // "appName": its display name
    std::uint32_t pid = 0;                 // "pid"
    std::optional<std::string> device_id;  // "deviceId": null until the native library reported it
    std::uint64_t since = 0;               // "since": Unix seconds when the record was written

    friend bool operator==(const OwnerInfo&, const OwnerInfo&) = default;
};

// sharing-owner.json in the shared folder.
std::filesystem::path owner_file_path(const platform::Folders& folders);

// The record in a file's bytes (a leading byte-order mark dropped, nothing but white space after the object);
// none for anything else: a missing required key, a wrong type, a pid outside 32 bits.
std::optional<OwnerInfo> parse_owner_text(std::string_view bytes);
std::optional<OwnerInfo> read_owner_file(const std::filesystem::path& path);
// Two-space indentation, keys in the record's declared order.
std::string owner_file_text(const OwnerInfo& info);
// Written with the atomic replace; failures are ignored.
void write_owner_file(const std::filesystem::path& path, const OwnerInfo& info);

// The record, only while a process of its pid runs (whatever program that is).
std::optional<OwnerInfo> live_owner_info(const std::filesystem::path& path, platform::Processes& processes);

// The two owner lock files: the machine's (in the temporary folder, shared by every user) and the session's
// fallback (in the runtime folder).
struct OwnerLockPaths {
    std::filesystem::path global;
    std::filesystem::path local;
};
OwnerLockPaths owner_lock_paths(const platform::Folders& folders);

// A held owner lock. It belongs to the thread that acquired it; the kernel releases it when the process ends.
class OwnerLock {
public:
    explicit OwnerLock(int fd) : fd_(fd) {}
    OwnerLock(OwnerLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OwnerLock& operator=(OwnerLock&& other) noexcept;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;
    ~OwnerLock();

private:
    friend void release_owner_mutex(OwnerLock lock);
    int fd_ = -1;
};

// One election attempt: the owner lock when this process got it within 10 s (also when its previous holder
// died), none otherwise. A lock that cannot be opened at all costs 10 s too, which paces the delegate's loop.
std::optional<OwnerLock> try_become_owner(const OwnerLockPaths& paths, SharingClock& clock);
void release_owner_mutex(OwnerLock lock);

// Run once right after a successful attempt: waits (at most 15 s) for a live previous owner of another pid,
// then writes this application's record and logs the owner line.
void take_ownership(const webshell::AppHandle& app);

// Deletes the record when it names `self_pid`; a record of another process is left alone.
void forget_owner_record(const std::filesystem::path& path, std::uint32_t self_pid);

}  // namespace kelvra
