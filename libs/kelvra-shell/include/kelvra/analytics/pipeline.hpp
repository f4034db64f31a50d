// The analytics handle: one per process once set up, shared by every thread that reports. It owns the event
// queue with its file, the super properties, the report state, the per-name daily limit and the sender's
// wake-up and upload guard.
#pragma once

#include "kelvra/analytics/event.hpp"
#include "kelvra/analytics/state.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace kelvra {

inline constexpr std::uint32_t kDailyEventLimit = 200;  // events of one name per local date

class Analytics {
public:
    Analytics(std::string host, std::string distinct_id, std::filesystem::path folder, std::string project_key,
              EventQueue queue, nlohmann::json super_properties, AnalyticsState state);
    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    const std::string host;  // ingest base URL without a trailing "/"
    const std::string distinct_id;
    const std::filesystem::path folder;
    const std::string project_key;

    // Queues one event now, within the daily limit of its name; the immediate names wake the sender.
    void track_event(std::string_view name, nlohmann::json properties);
    // The same for a given local date and moment.
    void track_event_at(std::string_view name, nlohmann::json properties, std::string_view date,
                        std::chrono::system_clock::time_point at);

    void set_super_property(std::string_view name, nlohmann::json value);
    nlohmann::json super_properties() const;

    // The state, read or changed under its lock; `save_state` writes analytics-state.json (errors ignored).
    AnalyticsState state() const;
    template <class F>
    void change_state(F&& change) {
        {
            std::lock_guard lock(state_lock_);
            change(state_);
        }
        save_state();
    }
    void save_state() const;

    // The queue under its lock.
    template <class F>
    decltype(auto) with_queue(F&& fn) {
        std::lock_guard lock(queue_lock_);
        return fn(queue_);
    }
    // Writes analytics-queue.json when the queue differs from it; a failed write keeps it dirty.
    void save_queue();

    // Adds to a named counter that report_counters turns into an event.
    void add_counter(std::string_view name, std::uint64_t count);
    // Sends one event {"count": n} per non-zero counter and empties the table.
    void report_counters();

    void set_mark(std::string_view name, std::chrono::steady_clock::time_point at);
    std::optional<std::chrono::steady_clock::time_point> mark(std::string_view name) const;

    // Wakes the sender now.
    void flush_soon();
    // Waits until woken or `limit` has passed since the call; clears the wake flag.
    void wait_for_wake(std::chrono::milliseconds limit);

    // The upload guard: at most one upload at a time, never waited for by the sender.
    std::unique_lock<std::mutex> try_lock_send() { return std::unique_lock(send_guard_, std::try_to_lock); }

private:
    mutable std::mutex queue_lock_;
    EventQueue queue_;
    mutable std::mutex super_lock_;
    nlohmann::json super_properties_;
    PropertyTexts super_texts_;  // the same properties, printed for their place in an event
    mutable std::mutex state_lock_;
    AnalyticsState state_;
    std::mutex name_counts_lock_;
    std::unordered_map<std::string, std::pair<std::string, std::uint32_t>> name_counts_;
    std::mutex counters_lock_;
    std::unordered_map<std::string, std::uint64_t> counters_;
    mutable std::mutex marks_lock_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> marks_;
    std::mutex wake_lock_;
    std::condition_variable wake_cv_;
    bool wake_ = false;
    std::mutex send_guard_;
};

}  // namespace kelvra
