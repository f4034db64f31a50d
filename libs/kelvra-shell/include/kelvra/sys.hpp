// Small questions asked of the system for several subsystems. Each answers from the system at the moment it
// is called and degrades to a neutral answer (no path, not busy, 0 seconds) instead of failing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Desktop;
class Processes;
class UserStore;
}  // namespace platform

namespace webshell {
class AppHandle;
}

namespace kelvra {

// Why the user counts as busy, in order of precedence.
inline constexpr std::string_view kBusyWindowOpen = "window open";
inline constexpr std::string_view kBusyFullscreenApp = "fullscreen app";
inline constexpr std::string_view kBusyPresentation = "presentation, game or focus assist";
inline constexpr std::string_view kBusyUserActive = "user active";

// Window classes that never count as a full-screen application (the desktop and the panels).
bool is_desktop_window_class(std::string_view class_name);

// Full path of the process's executable; none when it is gone or cannot be read.
std::optional<std::filesystem::path> process_image_name(platform::Processes& processes, std::uint32_t pid);

// The system asks not to be disturbed: a full-screen window in front or the session's idle inhibited.
bool notification_state_busy(platform::Desktop& desktop);

// Whole seconds since the last keyboard or pointer input; 0 when unknown.
std::uint64_t idle_seconds(platform::Desktop& desktop);

// The first that holds: the "main" window is visible; a window other than the desktop's covers its whole
// monitor; the system asks not to be disturbed; input came less than `idle_threshold_secs` ago. None: the
// user is away. The desktop is the application's platform (ShellPlatform); without one the desktop
// questions get their neutral answers.
std::optional<std::string_view> is_user_busy(const webshell::AppHandle& app, std::uint64_t idle_threshold_secs);

// A text value of the per-user store; none when missing, not text or longer than 511 UTF-16 units.
std::optional<std::string> read_hkcu_string(const platform::UserStore& store, std::string_view subkey,
                                            std::string_view value_name);

}  // namespace kelvra
