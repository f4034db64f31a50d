// Migration of an older edition of the product shipped under another name: stops the old program, carries
// its start-at-login on/off state over, runs its uninstaller, removes its autostart entry and leaves notes
// for app.log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform {
class Folders;
class Processes;
class System;
class UserStore;
}  // namespace platform

namespace kelvra {

// What the migration does to the system, replaceable in tests.
struct MigrationSystem {
    const platform::Folders* folders = nullptr;
    const platform::UserStore* user_store = nullptr;
    platform::Processes* processes = nullptr;
    // Ids of the processes running now.
    std::function<std::vector<std::uint32_t>()> list_pids;
    // Starts the program with these arguments (no shell) and waits for it: its exit code, none when it ended
    // without one (killed by a signal), or why it could not start.
    std::function<base::Result<std::optional<int>>(const std::vector<std::string>& argv)> run_and_wait;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The real system: a scan of /proc, posix_spawn with waitpid, and a real sleep.
MigrationSystem migration_system(platform::System& system);

// Runs the migration of (old_name, old_exe) and publishes its notes as rename_notes; returns them too.
// Nothing is done and no note is made when no trace of the old install exists.
std::vector<std::string> migrate_old_install(const MigrationSystem& system, std::string_view old_name,
                                             std::string_view old_exe, std::string_view display_name);

// The notes of this process's migration; none when no migration ran. Set once.
std::optional<std::vector<std::string>> rename_notes();

}  // namespace kelvra
