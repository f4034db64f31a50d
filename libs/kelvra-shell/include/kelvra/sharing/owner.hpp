// The sharing owner election among the maker's applications of the user: the owner lock that decides who
// shares, and the owner record sharing-owner.json in the shared folder that names the owner for the others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
struct Sharing;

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

// The two owner lock files: the machine's (shared by every user and process) and the session's fallback (in
// the runtime folder).
struct OwnerLockPaths {
    std::filesystem::path global;
    std::filesystem::path local;
};
// The folder of the machine's lock: /tmp, whatever the user's or process's TMPDIR. Only a tests' program
// names another one (its service configuration's `sharing_lock_folder`), so that tests never contend for
// the machine's real lock.
std::filesystem::path machine_lock_folder();
OwnerLockPaths owner_lock_paths(const platform::Folders& folders, const std::filesystem::path& machine_folder);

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

// Told about a lock path that exists but cannot be used (a symbolic link, a FIFO, ...), with the reason.
using UnusableLockNote = std::function<void(const std::filesystem::path& path, const std::string& reason)>;

// One election attempt: the owner lock when this process got it within 10 s (also when its previous holder
// died), none otherwise. Lock files are opened without following links or waiting, and used only when they
// are regular files; the machine's is created readable by every user whatever the umask. A machine lock
// that cannot be used gives way to the session's; a refused one does not. Every attempt without the lock
// costs the whole 10 s, whatever failed, which paces the delegate's loop.
std::optional<OwnerLock> try_become_owner(const OwnerLockPaths& paths, SharingClock& clock,
                                          const UnusableLockNote& note = {});
void release_owner_mutex(OwnerLock lock);

// Writes the owner record only while `generation` is current, checked under the record's owner-record lock
// that the stop's removal takes too. Whether it was written.
bool write_owner_record_for(Sharing& record, std::uint64_t generation, const std::filesystem::path& path,
                            const OwnerInfo& info);

// Run once right after a successful attempt: waits (at most 15 s) for a live previous owner of another pid,
// then writes this application's record and logs the owner line; false (nothing written or logged) when
// `generation` ended meanwhile.
bool take_ownership(const webshell::AppHandle& app, std::uint64_t generation);

// Deletes the record when it names `self_pid`; a record of another process is left alone.
void forget_owner_record(const std::filesystem::path& path, std::uint32_t self_pid);

}  // namespace kelvra
