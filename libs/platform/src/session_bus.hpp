// SessionBus: the questions asked over D-Bus about the user's session (idle inhibited, locked).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

using GDBusConnection = struct _GDBusConnection;

namespace platform::detail {

// Our own connections to the session and system buses, opened when needed. A bus that cannot be reached is
// tried again at most every kReconnectDelay; every call waits at most kCallTimeout; a service that is not there
// counts as "no".
//
// Answers that the services announce a change of (the session's lock, the screen saver, GNOME's inhibitors, a
// service arriving or leaving) are asked once and kept until such a signal arrives, so asking costs nothing
// while nothing changes. Only the screen saver's HasInhibit, which has no signal, is asked each time, and only
// while that service is on the bus.
class SessionBus {
public:
    static constexpr std::chrono::seconds kReconnectDelay{10};
    static constexpr std::chrono::milliseconds kCallTimeout{250};

    SessionBus() = default;
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // A program asked the session not to go idle (a video player, a presentation).
    bool idle_inhibited();
    // logind says our session is locked, or the screen saver is active.
    bool locked();
    // Whole seconds since logind's idle hint for our session was set (the session manager sets it when the user
    // goes idle); 0 while it is not set or logind cannot be asked.
    std::uint64_t logind_idle_seconds();

    // An answer kept until a signal marks it stale. Written by the bus's worker thread (stale) and the asking
    // thread (value).
    struct Kept {
        std::atomic<bool> stale{true};
        std::atomic<bool> value{false};
    };
    // The answers of one connection; shared with the connection's message filter, which outlives the
    // connection's use here by a little.
    // logind's idle hint: the monotonic time (microseconds) it was set at, 0 while it is not set.
    struct KeptSince {
        std::atomic<bool> stale{true};
        std::atomic<std::uint64_t> since_us{0};
    };
    struct Answers {
        KeptSince logind_idle;
        Kept logind_locked;
        Kept saver_active;
        Kept saver_present;
        Kept gnome_inhibited;
    };

private:
    struct Bus {
        GDBusConnection* connection = nullptr;
        std::shared_ptr<Answers> answers;
        unsigned filter = 0;
        std::optional<std::chrono::steady_clock::time_point> last_attempt;
    };

    // The live connection of `bus` (with its answers), opened when needed; nullptr when there is none. Called
    // with mutex_ held; the caller gets its own references.
    GDBusConnection* connect(Bus& bus, bool system, std::shared_ptr<Answers>& answers);
    static void drop(Bus& bus);

    std::mutex mutex_;
    Bus session_;
    Bus system_;
};

}  // namespace platform::detail
