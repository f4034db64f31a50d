// The lock that an installer and the uninstall program hold while they change the installation, so that two
// of them (a double click, an update during an uninstall) never interleave: the later one waits, for a while.
// It lives in the user's own ~/.local/lib, where no other user can take it; the installer's script takes the
// same file with flock(1), so the script and this program exclude each other.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/result.hpp"

namespace dayglass::setup {

class SetupLock {
public:
    // Takes the lock on `file` (created when missing). When another run holds it, `waiting` is called once and
    // the lock is tried again until `limit` has passed; then an error says who holds it.
    static base::Result<SetupLock> acquire(const std::filesystem::path& file, std::chrono::milliseconds limit,
                                           const std::function<void()>& waiting = {});

    SetupLock(SetupLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SetupLock& operator=(SetupLock&&) = delete;
    SetupLock(const SetupLock&) = delete;
    SetupLock& operator=(const SetupLock&) = delete;
    ~SetupLock();

private:
    explicit SetupLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace dayglass::setup
