// System events: moments after which a network service that had given up is worth trying again at once
// (resume from sleep or a wall-clock gap, the session unlocked, an IP address change). Three watcher threads
// raise them; dispatch drops repeats of one kind less than 10 s apart and calls every listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace webshell {
class AppHandle;
}

namespace kelvra {

enum class SystemEvent { Resume, Unlock, NetworkChange };

// "Resume", "Unlock", "NetworkChange".
std::string_view system_event_name(SystemEvent kind);

using SystemEventListener = std::function<void(SystemEvent)>;

// The listener list and the last-dispatch table. Their two locks are never held together, and listeners run
// with no lock held.
class SystemEventHub {
public:
    // Listeners are only ever appended.
    void add_listener(SystemEventListener listener);
    // Drops the event when one of its kind was dispatched less than 10 s before `now` (or at a later instant);
    // otherwise records `now` for its kind and calls the listeners in registration order. Whether it was
    // dispatched.
    bool dispatch(SystemEvent kind, std::chrono::steady_clock::time_point now);

private:
    std::mutex listeners_lock_;
    std::vector<std::shared_ptr<const SystemEventListener>> listeners_;
    std::mutex last_lock_;
    std::vector<std::pair<SystemEvent, std::chrono::steady_clock::time_point>> last_dispatch_;
};

// The process's hub.
SystemEventHub& system_events();
void dispatch_system_event(SystemEvent kind);

// The clock-gap rule over two wall-clock readings 20 s of sleep apart, in 100 ns units: the clock moved
// forward by more than 80 s.
bool is_clock_gap(std::int64_t previous, std::int64_t now);

// Starts the three watcher threads ("kelvra-events", "kelvra-net", "kelvra-clock-gap") once per process;
// later calls do nothing. Returns whether this call started them.
bool start_event_threads_once(const webshell::AppHandle& app);

}  // namespace kelvra
