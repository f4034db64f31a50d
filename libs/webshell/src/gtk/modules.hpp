// The program's parts that are shared libraries of their own, loaded on first need so that what they bring
// (GTK; the web engine) stays out of a program living in the tray: found beside the program, in
// ../lib/dayglass as installed, or where the build made them.
#pragma once

#include <string>

#include "base/result.hpp"

namespace webshell::detail {

// The module's symbol `name`, loading the module `file` (its file name; `built`: its path in the build) first.
// Modules stay loaded for the life of the process (GObject types cannot go away).
base::Result<void*> module_symbol(const std::string& file, const std::string& built, const char* name);

}  // namespace webshell::detail
