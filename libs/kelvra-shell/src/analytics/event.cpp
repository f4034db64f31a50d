#include "kelvra/analytics/event.hpp"

#include "json_reader.hpp"
#include "kelvra/clock.hpp"
#include "kelvra/files.hpp"
#include "kelvra/machine_id.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdio>

namespace kelvra {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 8> kImmediateEvents = {
    "app_first_run", "consent_shown", "consent_accepted", "consent_declined",
    "uninstall_started", "$identify", "crash_detected", "app_quit"};

}  // namespace

json make_event(std::string_view name, std::string_view distinct_id, json properties,
                std::chrono::system_clock::time_point at, std::string uuid) {
    json event = json::object();
    event["distinct_id"] = std::string(distinct_id);
    event["event"] = std::string(name);
    event["properties"] = std::move(properties);
    event["timestamp"] = event_timestamp(at);
    event["uuid"] = std::move(uuid);
    return event;
}

std::string queued_event_text(const json& event) {
    const std::string pretty = detail::to_pretty_json(event);
    std::string text = "  ";
    text.reserve(pretty.size() + pretty.size() / 8);
    for (const char c : pretty) {
        text += c;
        if (c == '\n') text += "  ";
    }
    return text;
}

void push_event(EventQueue& queue, std::string event_text) {
    queue.events.push_back(std::move(event_text));
    while (queue.events.size() > kEventQueueLimit) queue.events.pop_front();
    queue.dirty = true;
}

void drop_sent(EventQueue& queue, std::size_t n) {
    if (queue.events.empty()) return;
    const std::size_t count = std::min(n, queue.events.size());
    queue.events.erase(queue.events.begin(), queue.events.begin() + static_cast<std::ptrdiff_t>(count));
    queue.dirty = true;
}

std::string queue_file_text(const EventQueue& queue) {
    if (queue.events.empty()) return "[]";
    std::size_t size = 4;
    for (const std::string& event : queue.events) size += event.size() + 2;
    std::string text;
    text.reserve(size);
    text += "[\n";
    for (std::size_t i = 0; i < queue.events.size(); ++i) {
        if (i > 0) text += ",\n";
        text += queue.events[i];
    }
    text += "\n]";
    return text;
}

EventQueue parse_queue_text(std::string_view bytes) {
    EventQueue queue;
    base::Result<json> parsed = detail::parse_json_text(strip_bom(bytes), detail::DuplicateKeys::KeepLast);
    if (!parsed || !parsed->is_array()) return queue;
    for (const json& element : *parsed) {
        if (element.is_object() && element.contains("event")) push_event(queue, queued_event_text(element));
    }
    queue.dirty = false;
    return queue;
}

std::string batch_body(std::string_view project_key, const std::deque<std::string>& events, std::size_t n) {
    n = std::min(n, events.size());
    std::size_t size = project_key.size() + 32;
    for (std::size_t i = 0; i < n; ++i) size += events[i].size() + 1;
    std::string body;
    body.reserve(size);
    body += "{\"api_key\":";
    body += json(std::string(project_key)).dump(-1, ' ', false, json::error_handler_t::replace);
    body += ",\"batch\":[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) body += ',';
        body += events[i];
    }
    body += "]}";
    return body;
}

std::string event_timestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto since_epoch = std::max(at.time_since_epoch(), system_clock::duration::zero());
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
    std::string text = iso_seconds(static_cast<std::uint64_t>(secs.count()));
    text.pop_back();  // the "Z"
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    text += fraction;
    return text;
}

std::string iso_seconds(std::uint64_t secs) {
    std::string text = format_utc_secs(secs);
    if (const std::size_t space = text.find(' '); space != std::string::npos) text[space] = 'T';
    return text;
}

std::string local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return "1970-01-01";
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", (local.tm_year + 1900) % 10000, (local.tm_mon + 1) % 100,
                  local.tm_mday % 100);
    return date;
}

bool is_immediate_event(std::string_view name) {
    return std::find(kImmediateEvents.begin(), kImmediateEvents.end(), name) != kImmediateEvents.end();
}

}  // namespace kelvra
