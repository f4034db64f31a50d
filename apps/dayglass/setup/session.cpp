#include "session.hpp"

#include <unistd.h>

#include <string>


namespace dayglass::setup {

base::Result<Session> open_session() {
    auto folders = platform::make_linux_folders();
    auto layout = user_layout(home_folder(), *folders);
    if (!layout) return base::Error{layout.error()};
    auto lock = SetupLock::acquire(folders->runtime() / ("dayglass-setup-" + std::to_string(getuid()) + ".lock"));
    if (!lock) return base::Error{lock.error()};
    auto store = platform::make_linux_user_store(*folders);
    return Session{std::move(folders), std::move(*layout), std::move(*lock), platform::make_linux_processes(),
                   std::move(store)};
}

}  // namespace dayglass::setup
