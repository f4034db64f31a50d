// What the installer's helper and the uninstall program set up before they change anything: the user's
// folders and the installation's layout, the lock that keeps a second run waiting, the process facilities and
// the per-user values.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "layout.hpp"
#include "lock.hpp"
#include "platform/folders.hpp"
#include "platform/processes.hpp"
#include "platform/user_store.hpp"

namespace dayglass::setup {

struct Session {
    std::unique_ptr<platform::Folders> folders;
    Layout layout;
    std::optional<SetupLock> lock;
    std::unique_ptr<platform::Processes> processes;
    std::unique_ptr<platform::UserStore> user_store;
};

// How long a run waits for another installer or uninstall program before it gives up.
inline constexpr std::chrono::seconds kSetupLockWait{120};

enum class Locking {
    take,            // the uninstall program
    held_by_caller,  // the installer's helper: its script took the lock before it unpacked anything
};

// For the user running this process. With Locking::take it waits (at most kSetupLockWait, saying so once on
// standard output) while another installer or uninstall program runs.
base::Result<Session> open_session(Locking locking);

}  // namespace dayglass::setup
