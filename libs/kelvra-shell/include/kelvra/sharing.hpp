// The sharing status record kept in the shell state: what bandwidth sharing is doing right now. This build
// does not share bandwidth yet: the record stays in its off state, and start and stop do nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kelvra {

struct SharingStatus {
    std::optional<std::string> detail;
    std::optional<std::string> owner;
    std::optional<std::string> device_id;
    std::optional<std::string> native_version;
    std::string state;  // empty means off
    bool running = false;
};

struct Sharing {
    mutable std::mutex status_lock;
    SharingStatus status;
    std::atomic<std::uint64_t> generation{0};
    std::mutex hold_back_lock;
    std::optional<std::chrono::seconds> crash_hold_back;

    SharingStatus snapshot() const {
        std::lock_guard lock(status_lock);
        return status;
    }
    void set_crash_hold_back(std::chrono::seconds duration) {
        std::lock_guard lock(hold_back_lock);
        crash_hold_back = duration;
    }
};

}  // namespace kelvra
