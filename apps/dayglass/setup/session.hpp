// What the installer's helper and the uninstall program set up before they change anything: the user's
// folders and the installation's layout, the lock that keeps a second run waiting, the process facilities and
// the per-user values.
#pragma once

#include <memory>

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
    SetupLock lock;
    std::unique_ptr<platform::Processes> processes;
    std::unique_ptr<platform::UserStore> user_store;
};

// For the user running this process; waits while another installer or uninstaller runs.
base::Result<Session> open_session();

}  // namespace dayglass::setup
