/*
 * Implements the shared Analytics object, whose parts each have their own mutex: daily name
 * counts, super properties, queue, state, counters, marks and the sender's wake flag. track_event
 * applies the per-name daily limit, then renders the event from the cached super-property lines
 * and queues it. For names in the immediate list it also wakes the sender, which sleeps in
 * wait_for_wake until woken or until its limit passes. save_queue writes the queue only when it
 * has changed.
 */
#include "kelvra/analytics/pipeline.hpp"

#include "kelvra/files.hpp"
#include "kelvra/machine_id.hpp"

#include <vector>

namespace kelvra {

using json = nlohmann::json;

Analytics::Analytics(std::string host, std::string distinct_id, std::filesystem::path folder, std::string project_key,
                     EventQueue queue, json super_properties, AnalyticsState state)
    : host(std::move(host)),
      distinct_id(std::move(distinct_id)),
      folder(std::move(folder)),
      project_key(std::move(project_key)),
      queue_(std::move(queue)),
      super_properties_(std::move(super_properties)),
      state_(std::move(state)) {
    // Anything other than an object is replaced by an empty object. Each property line is rendered
    // once here, so events only merge cached text.
    if (!super_properties_.is_object()) super_properties_ = json::object();
    for (const auto& [key, value] : super_properties_.items()) super_texts_[key] = property_text(key, value);
}

void Analytics::track_event(std::string_view name, json properties) {
    track_event_at(name, std::move(properties), local_date(), std::chrono::system_clock::now());
}

void Analytics::track_event_at(std::string_view name, json properties, std::string_view date,
                               std::chrono::system_clock::time_point at) {
    {
        std::lock_guard lock(name_counts_lock_);
        auto [it, added] = name_counts_.try_emplace(std::string(name), std::string(date), 0);
        // Counts restart when the local date changes. With a limit L, the (L+1)-th event of one
        // name on one day is dropped, and the next day starts again from zero.
        if (it->second.first != date) it->second = {std::string(date), 0};
        if (++it->second.second > kDailyEventLimit) return;
    }
    const std::string uuid = new_uuid_v4();
    std::string text;
    {
        std::lock_guard lock(super_lock_);
        // super_lock_ covers the rendering because it reads super_texts_, which set_super_property
        // can change concurrently.
        text = event_text(name, distinct_id, super_texts_, properties, at, uuid);
    }
    {
        std::lock_guard lock(queue_lock_);
        push_event(queue_, std::move(text));
    }
    if (is_immediate_event(name)) flush_soon();
}

void Analytics::set_super_property(std::string_view name, json value) {
    // The line is rendered before taking the lock, keeping the critical section short.
    std::string text = property_text(name, value);
    std::lock_guard lock(super_lock_);
    super_texts_[std::string(name)] = std::move(text);
    super_properties_[std::string(name)] = std::move(value);
}

json Analytics::super_properties() const {
    std::lock_guard lock(super_lock_);
    return super_properties_;
}

AnalyticsState Analytics::state() const {
    std::lock_guard lock(state_lock_);
    return state_;
}

void Analytics::save_state() const {
    (void)atomic_write(folder / "analytics-state.json", analytics_state_text(state()));
}

void Analytics::save_queue() {
    std::lock_guard lock(queue_lock_);
    // dirty is cleared only after a successful write, so a failed write is retried on the next
    // call.
    if (!queue_.dirty) return;
    if (atomic_write(folder / "analytics-queue.json", queue_file_text(queue_))) queue_.dirty = false;
}

void Analytics::add_counter(std::string_view name, std::uint64_t count) {
    std::lock_guard lock(counters_lock_);
    counters_[std::string(name)] += count;
}

void Analytics::report_counters() {
    std::unordered_map<std::string, std::uint64_t> taken;
    {
        std::lock_guard lock(counters_lock_);
        // Swapping takes all counts at once and resets them. The events are then sent outside
        // counters_lock_, because track_event takes other locks. Zero counts are skipped.
        taken.swap(counters_);
    }
    for (const auto& [name, count] : taken) {
        if (count != 0) track_event(name, {{"count", count}});
    }
}

void Analytics::set_mark(std::string_view name, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(marks_lock_);
    marks_[std::string(name)] = at;
}

std::optional<std::chrono::steady_clock::time_point> Analytics::mark(std::string_view name) const {
    std::lock_guard lock(marks_lock_);
    const auto it = marks_.find(std::string(name));
    if (it == marks_.end()) return std::nullopt;
    return it->second;
}

void Analytics::flush_soon() {
    {
        std::lock_guard lock(wake_lock_);
        wake_ = true;
    }
    wake_cv_.notify_one();
}

void Analytics::wait_for_wake(std::chrono::milliseconds limit) {
    std::unique_lock lock(wake_lock_);
    // The predicate is checked before waiting, so a flush_soon that arrives before the wait is not
    // lost. wake_ is cleared whether the wait ends by a wake or by the limit.
    wake_cv_.wait_for(lock, limit, [this] { return wake_; });
    wake_ = false;
}

}  // namespace kelvra
