/*
 * Drives a Wayland client connection with libwayland's prepare-read, poll and read-events
 * sequence, watching the display socket and an eventfd together. connect() and disconnect() own
 * the wl_display. dispatch_until() is the single wait loop, and roundtrip() builds on it with a
 * wl_display_sync callback. A wait ends when `done()` holds, a deadline passes, the connection
 * fails or stop() is called. The eventfd is only ever written, never read, so once stop() has run
 * every later wait returns stopped.
 */
#include "wayland_connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>

namespace platform::testing {
namespace {

// Turns the optional deadline into poll's timeout. No deadline gives -1, which waits without end,
// and a past deadline gives 0. Any other deadline is rounded up to whole milliseconds and capped
// at 60 000, so 1.2 ms left gives 2 and a far deadline just takes more loop turns.
int poll_timeout_ms(const std::optional<WaylandConnection::Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - WaylandConnection::Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
}

}  // namespace

// An eventfd that cannot be made leaves stop_fd_ at -1, and connect() then reports failure.
WaylandConnection::WaylandConnection(std::string name)
    : name_(std::move(name)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaylandConnection::~WaylandConnection() {
    disconnect();
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool WaylandConnection::connect() {
    // Any earlier display is dropped first, so connect() can be called again to reconnect.
    disconnect();
    if (stop_fd_ < 0) return false;
    // An empty name passes nullptr, so libwayland falls back to WAYLAND_DISPLAY.
    display_ = wl_display_connect(name_.empty() ? nullptr : name_.c_str());
    return display_ != nullptr;
}

void WaylandConnection::disconnect() {
    if (display_ == nullptr) return;
    wl_display_disconnect(display_);
    display_ = nullptr;
}

WaylandConnection::Result WaylandConnection::dispatch_until(const std::function<bool()>& done,
                                                            std::optional<Clock::time_point> deadline) {
    if (display_ == nullptr) return Result::lost;
    for (;;) {
        // prepare_read refuses while events are already queued, so those are dispatched first.
        // Otherwise done() could miss state they set and the read could not start.
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0) return Result::lost;
        }
        // Every exit taken after a successful prepare_read must cancel it, or the display stays in
        // a reading state.
        if (done()) {
            wl_display_cancel_read(display_);
            return Result::done;
        }
        short events = POLLIN;
        // EAGAIN means requests are still unsent, so the poll also waits for room to write instead
        // of failing.
        if (wl_display_flush(display_) < 0) {
            if (errno != EAGAIN) {
                wl_display_cancel_read(display_);
                return Result::lost;
            }
            events |= POLLOUT;  // the socket is full: wait until the compositor has read some
        }
        pollfd fds[2] = {{wl_display_get_fd(display_), events, 0}, {stop_fd_, POLLIN, 0}};
        const int timeout = poll_timeout_ms(deadline);
        const int ready = ::poll(fds, 2, timeout);
        // A signal interrupted poll; the turn starts over and is not counted as a failure.
        if (ready < 0 && errno == EINTR) {
            wl_display_cancel_read(display_);
            continue;
        }
        if (ready < 0) {
            wl_display_cancel_read(display_);
            return Result::lost;
        }
        // The stop signal wins over any display events reported by the same poll.
        if (fds[1].revents != 0) {
            wl_display_cancel_read(display_);
            return Result::stopped;
        }
        // The 60 s cap can end a poll before the deadline, so a timeout counts only when the
        // deadline has really passed.
        if (ready == 0) {
            wl_display_cancel_read(display_);
            if (timeout == 0 || (deadline && Clock::now() >= *deadline)) return Result::timed_out;
            continue;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // A closed connection reads as an error here.
            if (wl_display_read_events(display_) < 0) return Result::lost;
        } else {
            // Only POLLOUT fired, so there is nothing to read; the next turn flushes again.
            wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) return Result::lost;
    }
}

// `answered` lives on the stack and the listener writes it through the data pointer. The callback
// is destroyed before returning, so no later done event can reach the dead variable, even after a
// timeout or stop.
WaylandConnection::Result WaylandConnection::roundtrip(std::optional<Clock::time_point> deadline) {
    if (display_ == nullptr) return Result::lost;
    bool answered = false;
    // One static listener serves every call, since the per-call state travels through `data`.
    static const wl_callback_listener listener = {
        .done = [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
    };
    wl_callback* callback = wl_display_sync(display_);
    if (callback == nullptr) return Result::lost;
    wl_callback_add_listener(callback, &listener, &answered);
    const Result result = dispatch_until([&] { return answered; }, deadline);
    wl_callback_destroy(callback);
    return result;
}

// Adds 1 to the eventfd counter, and a failed write is ignored. Because the counter is never
// drained, the fd stays readable for all later polls.
void WaylandConnection::stop() {
    if (stop_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace platform::testing
