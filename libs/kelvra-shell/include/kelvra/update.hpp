// Self-update as the setup starts it.
#pragma once

namespace webshell {
class AppHandle;
}

namespace kelvra {

// The update start-up: with KELVRA_UPDATE_OFF set, app.log gets "update: off in this build" and nothing
// starts. The update loop is not part of this build, so otherwise nothing is logged or started either.
void start_update(const webshell::AppHandle& app);

}  // namespace kelvra
