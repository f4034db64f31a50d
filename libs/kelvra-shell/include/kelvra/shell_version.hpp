// The shell's own version, which its crash watcher writes into entries.
#pragma once

#include <string_view>

namespace kelvra {

inline constexpr std::string_view kShellVersion = "0.3.1";

}  // namespace kelvra
