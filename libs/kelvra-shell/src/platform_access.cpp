/*
 * Returns the platform System that the app's ShellPlatform state points to.
 */
#include "kelvra/platform_access.hpp"

#include "platform/system.hpp"
#include "webshell/app.hpp"

namespace kelvra {

platform::System& shell_system(const webshell::AppHandle& app) { return *app.state<ShellPlatform>().system; }

}  // namespace kelvra
