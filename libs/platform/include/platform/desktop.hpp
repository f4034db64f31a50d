// Desktop: the window in front, its class, geometry and monitor, and the user's presence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

using WindowId = std::uint64_t;

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct MonitorInfo {
    Rect full;       // the whole monitor
    Rect work_area;  // the part not reserved by panels and docks
    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

struct ForegroundWindow {
    WindowId id = 0;
    std::uint32_t pid = 0;  // 0 when the window's process is unknown
    // The application id a Wayland compositor names the window's application by (wlroots' app_id), when the
    // process is unknown; empty otherwise. Cut as window classes are (see window_class). The caller maps it to
    // the application's desktop entry.
    std::string app_id{};
    friend bool operator==(const ForegroundWindow&, const ForegroundWindow&) = default;
};

// Where the desktop learns which window is in front, chosen once when the desktop is made.
enum class ForegroundSourceKind {
    x11,      // an X11 session: the X server's active window
    wlroots,  // a Wayland compositor with zwlr_foreign_toplevel_manager_v1 (sway, Hyprland, labwc, river, Wayfire)
    plasma,   // KDE Plasma's org_kde_plasma_window_management
    none,     // a Wayland session that tells no client which window is in front: nothing is counted
};

// For `none`, the causes the user can do something about, which the page explains in the user's language.
enum class NoSourceCause {
    other,
    // A KDE Plasma session whose compositor keeps its window list from this program: KWin lists its windows
    // only to programs whose installed desktop entry asks for that (X-KDE-Wayland-Interfaces).
    plasma_entry,
};

struct ForegroundSourceInfo {
    ForegroundSourceKind kind = ForegroundSourceKind::x11;
    std::string reason{};  // for `none`: why, in words for the log
    NoSourceCause cause = NoSourceCause::other;
    friend bool operator==(const ForegroundSourceInfo&, const ForegroundSourceInfo&) = default;
};

// "x11", "wlroots", "plasma" or "none".
const char* source_name(ForegroundSourceKind kind);

// The one app.log line that names the source (and for `none` its reason).
std::string source_log_line(const ForegroundSourceInfo& info);

// A window class name holds at most this many UTF-16 units (a buffer of 64 with its terminator).
inline constexpr std::size_t kWindowClassMaxUnits = 63;

// Class names reported for the desktop background and for panels/docks.
inline constexpr const char* kDesktopWindowClass = "Progman";
inline constexpr const char* kTaskbarWindowClass = "Shell_TrayWnd";

// Every query is safe from any thread, never blocks for long and gives a neutral answer when the display
// or the session bus is missing: no window, not busy, 0 idle seconds, not locked.
class Desktop {
public:
    virtual ~Desktop() = default;

    // The active window and its process id; none when no window is active.
    virtual std::optional<ForegroundWindow> foreground_window() = 0;
    // The process id of a window: the one it names, else the one the display server knows for its maker;
    // 0 when neither is known or the window does not exist.
    virtual std::uint32_t window_process_id(WindowId window) = 0;
    // The window's class (cut to kWindowClassMaxUnits); desktop windows give kDesktopWindowClass and
    // docks kTaskbarWindowClass. Empty when the window has no class; none when it does not exist.
    virtual std::optional<std::string> window_class(WindowId window) = 0;
    // The window's outer rectangle (decorations included) in screen coordinates.
    virtual std::optional<Rect> window_rect(WindowId window) = 0;
    // The monitor that the window overlaps most, else the one nearest to it.
    virtual std::optional<MonitorInfo> nearest_monitor(WindowId window) = 0;
    // Calls `visit` for each child window of `window` until it returns false. Windows of one program hosted
    // inside another's have no Linux counterpart: the Linux desktop visits none.
    virtual void for_each_child_window(WindowId window, const std::function<bool(WindowId child)>& visit) = 0;
    // The window in front is full screen, or the session's idle is inhibited (a presentation, a video).
    virtual bool notification_busy() = 0;
    // Whole seconds since the last keyboard or pointer input.
    virtual std::uint64_t idle_seconds() = 0;
    // The session is locked or the screen saver is active.
    virtual bool session_locked() = 0;
    // Which source answers foreground_window; it does not change during the desktop's life.
    virtual ForegroundSourceInfo foreground_source() = 0;
    // Nothing will be asked for a while (tracking is paused, or there is no consent): the desktop stops
    // following the changes it keeps track of between questions, so that nothing piles up unread meanwhile.
    virtual void rest() {}
};

// The desktop of the session we run in. X11 sessions use the X server (DISPLAY). Wayland sessions
// (XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set) ask the compositor: its foreign-toplevel list (wlroots) or
// Plasma's window management, else no source at all; idle time then comes from the compositor's idle
// notifications. The session and system buses answer the lock and idle-inhibit questions in both.
std::unique_ptr<Desktop> make_linux_desktop();

}  // namespace platform
