// The platform facilities (folders, per-user store, desktop, processes, clock) of this run, kept as managed
// state so every part of the shell reaches them through the application handle.
#pragma once

#include <memory>

namespace platform {
class System;
}

namespace webshell {
class AppHandle;
}

namespace kelvra {

struct ShellPlatform {
    std::shared_ptr<platform::System> system;
};

// The managed platform; ending the process when none was registered is the framework's rule for missing state.
platform::System& shell_system(const webshell::AppHandle& app);

}  // namespace kelvra
