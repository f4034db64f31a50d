// Analytics events as the pipeline queues, saves and sends them, and the bounded queue that holds them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvra {

inline constexpr std::size_t kEventQueueLimit = 1000;

// The events not yet delivered, oldest first. Each event is kept as its pretty-printed JSON text, indented
// for its place inside the queue file's array: the file and the request bodies are joined from these texts
// without parsing or printing again, and a queued event costs its text alone.
struct EventQueue {
    std::deque<std::string> events;
    bool dirty = false;  // the queue differs from analytics-queue.json
};

// Properties printed once for their place in a queued event (key -> its pretty "key": value text), so that an
// event is assembled from texts instead of copying and printing its properties each time.
using PropertyTexts = std::map<std::string, std::string, std::less<>>;
// The pretty "key": value text of a property at its place in a queued event.
std::string property_text(std::string_view key, const nlohmann::json& value);

// The text of the event {"distinct_id", "event", "properties", "timestamp", "uuid"} (keys in byte order),
// its properties being `base` with the entries of `given` (when it is an object) laid over them; the same
// text that printing the event object would give.
std::string event_text(std::string_view name, std::string_view distinct_id, const PropertyTexts& base,
                       const nlohmann::json& given, std::chrono::system_clock::time_point at, std::string_view uuid);

// The text an event object read from the queue file is queued as.
std::string queued_event_text(const nlohmann::json& event);

// Appends at the back and drops the oldest events beyond the limit; sets dirty.
void push_event(EventQueue& queue, std::string event_text);
// Removes the first min(n, size) events; sets dirty when the queue was not empty.
void drop_sent(EventQueue& queue, std::size_t n);

// analytics-queue.json: the pretty JSON array of the queued events.
std::string queue_file_text(const EventQueue& queue);
// The queue held by analytics-queue.json's bytes (a leading byte-order mark allowed): every element that is an
// object with the key "event", the newest 1000 kept; anything but one JSON array gives an empty queue. The
// result is not dirty.
EventQueue parse_queue_text(std::string_view bytes);

// The upload body {"api_key": key, "batch": [the first n events]}.
std::string batch_body(std::string_view project_key, const std::deque<std::string>& events, std::size_t n);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; a time before 1970 counts as 1970-01-01T00:00:00.000Z.
std::string event_timestamp(std::chrono::system_clock::time_point at);
// "YYYY-MM-DDTHH:MM:SSZ" in UTC for Unix seconds.
std::string iso_seconds(std::uint64_t secs);
// Today's local calendar date, "YYYY-MM-DD".
std::string local_date();

// The events whose queuing wakes the sender at once.
bool is_immediate_event(std::string_view name);

}  // namespace kelvra
