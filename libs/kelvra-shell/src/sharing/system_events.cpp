/*
 * Fans system events (resume, unlock, network change) out to registered listeners through one
 * process-wide hub. Each kind is throttled on its own, and listeners are called outside the hub's
 * locks. is_clock_gap checks for a forward jump between two timestamps in 100 ns units.
 */
#include "kelvra/events.hpp"

#include <algorithm>

namespace kelvra {

namespace {
constexpr std::chrono::seconds kRepeatWindow{10};
constexpr std::int64_t kClockGapUnits = 800'000'000;  // 80 s in 100 ns units
}  // namespace

std::string_view system_event_name(SystemEvent kind) {
    switch (kind) {
        case SystemEvent::Resume: return "Resume";
        case SystemEvent::Unlock: return "Unlock";
        case SystemEvent::NetworkChange: return "NetworkChange";
    }
    // Reached only for values outside the three named enumerators.
    return "?";
}

void SystemEventHub::add_listener(SystemEventListener listener) {
    auto shared = std::make_shared<const SystemEventListener>(std::move(listener));
    std::lock_guard lock(listeners_lock_);
    listeners_.push_back(std::move(shared));
}

bool SystemEventHub::dispatch(SystemEvent kind, std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lock(last_lock_);
        auto it = std::find_if(last_dispatch_.begin(), last_dispatch_.end(),
                               [kind](const auto& pair) { return pair.first == kind; });
        if (it != last_dispatch_.end()) {
            // A dropped repeat does not move the timestamp. Resume at 0 s and 5 s sends once;
            // another at 12 s sends again because 12 s have passed since 0.
            if (now - it->second < kRepeatWindow) return false;
            it->second = now;
        } else {
            last_dispatch_.emplace_back(kind, now);
        }
    }
    std::vector<std::shared_ptr<const SystemEventListener>> listeners;
    {
        std::lock_guard lock(listeners_lock_);
        // Listeners run on a copy taken under the lock, so a listener may register another without
        // deadlocking.
        listeners = listeners_;
    }
    for (const auto& listener : listeners) (*listener)(kind);
    return true;
}

SystemEventHub& system_events() {
    // Never destroyed: the detached watcher threads may still dispatch while the process ends.
    static SystemEventHub* const hub = new SystemEventHub;
    return *hub;
}

void dispatch_system_event(SystemEvent kind) { system_events().dispatch(kind, std::chrono::steady_clock::now()); }

bool is_clock_gap(std::int64_t previous, std::int64_t now) {
    // A backwards step never counts. previous 0 and now 800,000,001 is a gap; 800,000,000 exactly
    // is not.
    return now >= previous && now - previous > kClockGapUnits;
}

}  // namespace kelvra
