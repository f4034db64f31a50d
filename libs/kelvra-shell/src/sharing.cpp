/*
 * Both sharing entry points take their arguments and do nothing.
 */
#include "kelvra/sharing_control.hpp"

namespace kelvra {

void start_sharing(const webshell::AppHandle&, Sharing&) {}

void stop_sharing(const webshell::AppHandle&, Sharing&) {}

}  // namespace kelvra
