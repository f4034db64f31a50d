/*
 * Builds a Session for the current user in this order: the folders, the layout under the home
 * folder, the setup lock (with Locking::take), then the user store and processes. A layout error
 * returns before any lock is taken.
 */
#include "session.hpp"

#include <iostream>

namespace dayglass::setup {

base::Result<Session> open_session(Locking locking) {
    auto folders = platform::make_linux_folders();
    auto layout = user_layout(home_folder(), *folders);
    if (!layout) return base::Error{layout.error()};
    std::optional<SetupLock> lock;
    if (locking == Locking::take) {
        // The lock is held from here until the returned Session, which owns it, is destroyed.
        auto taken = SetupLock::acquire(layout->setup_lock(), kSetupLockWait, [] {
            std::cout << "Waiting for another Dayglass installer or uninstall program to finish..." << std::endl;
        });
        if (!taken) return base::Error{taken.error()};
        lock.emplace(std::move(*taken));
    }
    auto store = platform::make_linux_user_store(*folders);
    return Session{std::move(folders), std::move(*layout), std::move(lock), platform::make_linux_processes(),
                   std::move(store)};
}

}  // namespace dayglass::setup
