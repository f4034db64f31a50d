// Self-update as the setup starts it.
#pragma once

#include <string>
#include <vector>

namespace webshell {
class AppHandle;
}

namespace kelvra {

// The update start-up: chooses the channel, concludes a pending installation, and unless KELVRA_UPDATE_OFF
// is set, or the build names no update server or release key, starts the "kelvra-updater" thread, which
// checks, downloads and installs updates.
void start_update(const webshell::AppHandle& app, const std::vector<std::string>& args);

}  // namespace kelvra
