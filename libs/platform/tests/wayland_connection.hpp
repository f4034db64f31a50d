// WaylandConnection: a client connection to a compositor for the tests, driven by the thread that owns it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct wl_display;

namespace platform::testing {

// All calls but stop() come from the owning thread. Waiting always watches the stop signal too, so the owner
// can be told to end from any thread even while the compositor does not answer.
class WaylandConnection {
public:
    using Clock = std::chrono::steady_clock;
    enum class Result { done, stopped, lost, timed_out };

    // `name`: the compositor's socket as WAYLAND_DISPLAY names it (a name in XDG_RUNTIME_DIR or an absolute
    // path); empty for WAYLAND_DISPLAY itself.
    explicit WaylandConnection(std::string name);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // False when no compositor answers (or the stop signal could not be made).
    bool connect();
    // Closes the connection; every proxy made on it must have been destroyed before.
    void disconnect();
    wl_display* display() const { return display_; }

    // Dispatches the compositor's events until `done()` holds, stop() is called, the connection fails or the
    // deadline passes.
    Result dispatch_until(const std::function<bool()>& done, std::optional<Clock::time_point> deadline = {});
    // Waits until the compositor has handled every request sent so far and their events are dispatched.
    Result roundtrip(std::optional<Clock::time_point> deadline = {});

    // Any thread: makes every wait of the owner return `stopped`, now and from then on.
    void stop();

private:
    std::string name_;
    wl_display* display_ = nullptr;
    int stop_fd_ = -1;
};

}  // namespace platform::testing
