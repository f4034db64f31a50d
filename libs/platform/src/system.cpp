#include "platform/system.hpp"

#include <utility>

namespace platform {

System::System(std::unique_ptr<Folders> folders, std::unique_ptr<UserStore> user_store, std::unique_ptr<Desktop> desktop,
               std::unique_ptr<Processes> processes, std::unique_ptr<Clock> clock,
               std::shared_ptr<RestartRegistration> restart)
    : folders_(std::move(folders)),
      user_store_(std::move(user_store)),
      desktop_(std::move(desktop)),
      processes_(std::move(processes)),
      clock_(std::move(clock)),
      restart_(std::move(restart)) {}

System::~System() = default;

std::unique_ptr<System> make_linux_system() {
    auto folders = make_linux_folders();
    auto store = make_linux_user_store(*folders);
    return std::make_unique<System>(std::move(folders), std::move(store), make_linux_desktop(), make_linux_processes(),
                                    make_linux_clock());
}

}  // namespace platform
