// The lock that an installer and the uninstall program hold while they change the installation, so that two
// of them (a double click, an update during an uninstall) never interleave: the later one waits.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace dayglass::setup {

class SetupLock {
public:
    // Waits for the lock on `file` (created when missing); released when the object goes.
    static base::Result<SetupLock> acquire(const std::filesystem::path& file);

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
