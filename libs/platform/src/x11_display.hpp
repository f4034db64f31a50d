// X11Display: our own connection to the X server (DISPLAY) for window, monitor and idle queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/desktop.hpp"

struct xcb_connection_t;

namespace platform::detail {

// Every query is thread-safe and answers none when there is no display. A lost connection is dropped and
// opened again at the first query at least kReconnectDelay later, so a missing server costs nothing per call.
class X11Display {
public:
    static constexpr std::chrono::seconds kReconnectDelay{10};
    // How long the active window asked together with the idle time stays the answer of the next active_window.
    static constexpr std::chrono::milliseconds kPrefetchFresh{100};

    X11Display() = default;
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    std::optional<WindowId> active_window();
    // The process id the server knows for the client that made the window (X-Resource, local clients only),
    // else the one the window names in _NET_WM_PID; 0 when neither is known, none when the window is gone.
    std::optional<std::uint32_t> window_pid(WindowId window);
    std::optional<std::string> window_class(WindowId window);
    std::optional<Rect> window_rect(WindowId window);
    std::optional<MonitorInfo> nearest_monitor(WindowId window);
    // Whether the window's state says full screen; none when the window cannot be asked.
    std::optional<bool> is_fullscreen(WindowId window);
    // Also asks for the active window in the same round trip: the tracker asks for both, one after the other,
    // and the next active_window (within kPrefetchFresh) takes that answer instead of waiting for the server
    // again.
    std::optional<std::uint64_t> idle_milliseconds();
    // Stops following the root window's property changes until the active window is asked again.
    void rest();

private:
    struct Atoms {
        std::uint32_t active_window = 0;
        std::uint32_t wm_pid = 0;
        std::uint32_t window_type = 0;
        std::uint32_t type_desktop = 0;
        std::uint32_t type_dock = 0;
        std::uint32_t wm_state = 0;
        std::uint32_t state_fullscreen = 0;
        std::uint32_t frame_extents = 0;
        std::uint32_t workarea = 0;
        std::uint32_t current_desktop = 0;
    };

    // The live connection, opened when needed; nullptr when there is none. Called with mutex_ held.
    xcb_connection_t* connection();
    void disconnect();
    // The process of the client that owns the window, as the server's X-Resource extension reports it.
    std::uint32_t client_pid(xcb_connection_t* c, WindowId window);
    std::optional<Rect> window_rect_locked(xcb_connection_t* c, WindowId window);
    std::optional<Rect> desktop_work_area(xcb_connection_t* c);
    // Reads the events that have come in without waiting; a change of the active window forgets the one known.
    void read_events(xcb_connection_t* c);
    // Selects the root window's property changes, before the active window is asked, so none is missed.
    void follow_changes(xcb_connection_t* c);

    std::mutex mutex_;
    xcb_connection_t* conn_ = nullptr;
    std::uint32_t root_ = 0;
    Rect screen_{};
    Atoms atoms_;
    bool has_randr_monitors_ = false;
    bool has_screensaver_ = false;
    bool has_client_pids_ = false;  // X-Resource 1.2 or later: the server tells a client's process id
    std::optional<std::chrono::steady_clock::time_point> last_attempt_;
    std::optional<std::uint32_t> active_prefetch_;  // sequence of an active-window request not yet read
    std::chrono::steady_clock::time_point active_prefetch_at_;
    // The active window as last read while no change of it has been announced since (the root window's
    // property changes are selected): asked again only after a change, not on every tick.
    bool active_known_ = false;
    std::optional<WindowId> active_;
    bool following_ = false;  // the root window's property changes are selected
};

}  // namespace platform::detail
