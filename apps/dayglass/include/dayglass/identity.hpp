// Which application is in front, and whether an idle user still counts because a full-screen window is busy.
#pragma once

#include "dayglass/display_names.hpp"
#include "platform/desktop.hpp"
#include "platform/processes.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace dayglass {

inline constexpr const char* kPackagedAppHost = "applicationframehost.exe";
inline constexpr const char* kLockScreen = "lockapp.exe";

// The application in front: its executable and the key its time is charged under.
struct AppIdentity {
    std::filesystem::path image;  // full path of the executable
    std::string key;              // its file name with the full Unicode lower-case mapping
    // The display name when the application was found through its desktop entry (a Wayland app_id); none when
    // it is to be looked up from the executable.
    std::optional<std::string> name{};
    // The Wayland application id when no desktop entry was known for it (none had been read yet, or the
    // application was installed since the last reading): its key gives way to the entry's once a scan finds one.
    std::optional<std::string> provisional_id{};
};

// The application key of an executable path.
std::string app_key(const std::filesystem::path& image);

// The window covers the monitor on every side (signed comparisons).
bool covers_monitor(const platform::Rect& window, const platform::Rect& monitor);

// The busy notification state holds and the window in front (not the desktop) covers its whole monitor.
bool fullscreen_and_busy(platform::Desktop& desktop);

// What the child-window search of a packaged-app host keeps: the host's pid and the first other pid found.
struct HostedAppSearch {
    std::uint32_t host_pid = 0;
    std::uint32_t found_pid = 0;
};

// Visits one child window; records its process and stops (false) when it belongs to another process.
bool find_hosted_app_window(platform::Desktop& desktop, platform::WindowId child, HostedAppSearch& search);

// The application a Wayland compositor names by `app_id`, so that its key is the one the process's executable
// gives on X11: the program of its desktop entry (see DesktopEntryIndex::entry_for_app_id) with the entry's
// Name; without an entry, the program of that name on PATH (named as executables are), else the id itself (key
// lower-cased, name as given), with the id as `provisional_id`. An id that cannot name a program (empty, "." or
// "..", with a slash or a control character) is always charged under the id itself, without its control
// characters: the empty id, and one made only of control characters, under the empty key and name. On a miss
// the entries are refreshed at `now`.
AppIdentity app_from_app_id(DesktopEntryIndex& entries, std::string_view app_id, std::chrono::nanoseconds now);

// The application in front, or none when the tick must not be charged: no window, an X11 window without a
// process, an unnamed process, a packaged-app host without a hosted app, the lock screen or a locked session.
// `now` is the steady time, for the application ids' look-ups.
std::optional<AppIdentity> foreground_app(platform::Desktop& desktop, platform::Processes& processes,
                                          DesktopEntryIndex& entries, std::chrono::nanoseconds now);

}  // namespace dayglass
