// System: the platform facilities one application uses, owned together.
#pragma once

#include <memory>

#include "platform/clock.hpp"
#include "platform/desktop.hpp"
#include "platform/folders.hpp"
#include "platform/processes.hpp"
#include "platform/restart.hpp"
#include "platform/user_store.hpp"

namespace platform {

class System {
public:
    System(std::unique_ptr<Folders> folders, std::unique_ptr<UserStore> user_store, std::unique_ptr<Desktop> desktop,
           std::unique_ptr<Processes> processes, std::unique_ptr<Clock> clock,
           std::shared_ptr<RestartRegistration> restart = linux_restart_registration());
    virtual ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    Folders& folders() const { return *folders_; }
    UserStore& user_store() const { return *user_store_; }
    Desktop& desktop() const { return *desktop_; }
    Processes& processes() const { return *processes_; }
    Clock& clock() const { return *clock_; }
    // Shared: the crash paths keep it beyond the application's life.
    const std::shared_ptr<RestartRegistration>& restart() const { return restart_; }

private:
    std::unique_ptr<Folders> folders_;
    std::unique_ptr<UserStore> user_store_;
    std::unique_ptr<Desktop> desktop_;
    std::unique_ptr<Processes> processes_;
    std::unique_ptr<Clock> clock_;
    std::shared_ptr<RestartRegistration> restart_;
};

// The real facilities; the user store lives in <roaming app data>/kelvra/registry.json.
std::unique_ptr<System> make_linux_system();

}  // namespace platform
