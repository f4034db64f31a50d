#include "kelvra/update.hpp"

#include "kelvra/log.hpp"

#include <cstdlib>

namespace kelvra {

void start_update(const webshell::AppHandle& app) {
    if (std::getenv("KELVRA_UPDATE_OFF") != nullptr) app_log(app, "update: off in this build");
}

}  // namespace kelvra
