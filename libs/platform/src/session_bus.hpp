// SessionBus: the questions asked over D-Bus about the user's session (idle inhibited, locked).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

using GDBusConnection = struct _GDBusConnection;

namespace platform::detail {

// Our own connections to the session and system buses, opened when first needed. A bus that cannot be reached
// is tried again at most every kReconnectDelay; every call waits at most kCallTimeout; a service that is not
// there counts as "no".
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

private:
    struct Bus {
        GDBusConnection* connection = nullptr;
        std::optional<std::chrono::steady_clock::time_point> last_attempt;
    };

    // The live connection of `bus`, opened when needed; nullptr when there is none. Called with mutex_ held.
    GDBusConnection* connect(Bus& bus, bool system);
    static void drop(Bus& bus);

    std::mutex mutex_;
    Bus session_;
    Bus system_;
};

}  // namespace platform::detail
