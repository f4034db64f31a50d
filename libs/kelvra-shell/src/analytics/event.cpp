/*
 * Builds the text of analytics events and of their queue file by hand, so each event is kept as a
 * finished JSON string. event_text merges the cached super-property lines with an event's own
 * properties. push_event appends to a bounded queue. queue_file_text joins the queue into the
 * file's array, and batch_body joins the first n events into a request body. parse_queue_text
 * reads the file back and re-renders each event in the same layout. Event properties sit at depth
 * 3, events at depth 1 of the array, and all indentation follows that layout.
 */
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

// is_immediate_event checks names against this list, and a match makes track_event wake the sender
// at once.
constexpr std::array<std::string_view, 8> kImmediateEvents = {
    "app_first_run", "consent_shown", "consent_accepted", "consent_declined",
    "uninstall_started", "$identify", "crash_detected", "app_quit"};

// An event sits at depth 1 of the queue array, its properties at depth 3.
constexpr std::string_view kPropertyIndent = "      ";

std::string json_string(std::string_view text) {
    // With the replace handler, invalid UTF-8 becomes U+FFFD instead of throwing, so any text can
    // be written.
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Pretty text whose continuation lines are indented by `indent` more spaces.
std::string indented(const json& value, std::string_view indent) {
    const std::string pretty = detail::to_pretty_json(value);
    // A one-line value needs no re-indentation.
    if (pretty.find('\n') == std::string::npos) return pretty;
    std::string text;
    text.reserve(pretty.size() + pretty.size() / 4);
    for (const char c : pretty) {
        text += c;
        // Each newline is followed by the indent, so a nested object's lines line up under its key
        // at property depth.
        if (c == '\n') text += indent;
    }
    return text;
}

void append_line(std::string& text, bool& first, std::string_view line) {
    // Only the first line lacks a leading comma, so the list never ends with a trailing comma.
    text += first ? "\n" : ",\n";
    first = false;
    text += line;
}

}  // namespace

std::string property_text(std::string_view key, const json& value) {
    // One property line: six spaces, the quoted key, ": " and the value. pipeline.cpp caches these
    // lines per super property.
    std::string text(kPropertyIndent);
    text += json_string(key);
    text += ": ";
    text += indented(value, kPropertyIndent);
    return text;
}

std::string event_text(std::string_view name, std::string_view distinct_id, const PropertyTexts& base,
                       const json& given, std::chrono::system_clock::time_point at, std::string_view uuid) {
    std::string text;
    text.reserve(256 + base.size() * 48);
    text += "  {\n    \"distinct_id\": ";
    text += json_string(distinct_id);
    text += ",\n    \"event\": ";
    text += json_string(name);
    text += ",\n    \"properties\": {";
    // Both sides are in key order: merge them, a given entry replacing a base entry of the same key.
    bool first = true;
    auto next_base = base.begin();
    // nlohmann objects iterate their keys in sorted order. For example, base {a, c} and given {b,
    // c} write a from base, then b and c from given. A given value that is not an object is
    // ignored, and only the base lines are written.
    if (given.is_object()) {
        for (const auto& [key, value] : given.items()) {
            for (; next_base != base.end() && next_base->first < key; ++next_base) {
                append_line(text, first, next_base->second);
            }
            if (next_base != base.end() && next_base->first == key) ++next_base;
            append_line(text, first, property_text(key, value));
        }
    }
    for (; next_base != base.end(); ++next_base) append_line(text, first, next_base->second);
    // With no properties at all, the braces close on the same line as "{}".
    text += first ? "}" : "\n    }";
    text += ",\n    \"timestamp\": ";
    text += json_string(event_timestamp(at));
    text += ",\n    \"uuid\": ";
    text += json_string(uuid);
    text += "\n  }";
    return text;
}

// A reloaded event object is pretty-printed and shifted two spaces, matching the depth of a
// freshly built event.
std::string queued_event_text(const json& event) { return "  " + indented(event, "  "); }

void push_event(EventQueue& queue, std::string event_text) {
    queue.events.push_back(std::move(event_text));
    while (queue.events.size() > kEventQueueLimit) queue.events.pop_front();
    queue.dirty = true;
}

void drop_sent(EventQueue& queue, std::size_t n) {
    // An empty queue is left unchanged and not marked dirty. n is clamped, so dropping more events
    // than are queued empties it.
    if (queue.events.empty()) return;
    const std::size_t count = std::min(n, queue.events.size());
    queue.events.erase(queue.events.begin(), queue.events.begin() + static_cast<std::ptrdiff_t>(count));
    queue.dirty = true;
}

std::string queue_file_text(const EventQueue& queue) {
    if (queue.events.empty()) return "[]";
    // The size estimate is four characters for the brackets and their newlines, plus two per event
    // for ",\n".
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
    // The file is accepted with or without a byte-order mark, and a repeated key keeps its last
    // value.
    base::Result<json> parsed = detail::parse_json_text(strip_bom(bytes), detail::DuplicateKeys::KeepLast);
    // Unparseable text or a non-array file gives an empty queue.
    if (!parsed || !parsed->is_array()) return queue;
    for (const json& element : *parsed) {
        // Only objects that have an "event" key are kept. push_event applies the queue limit, so
        // an oversized file keeps its newest events.
        if (element.is_object() && element.contains("event")) push_event(queue, queued_event_text(element));
    }
    // A freshly loaded queue counts as saved, so it is not rewritten until something changes.
    queue.dirty = false;
    return queue;
}

std::string batch_body(std::string_view project_key, const std::deque<std::string>& events, std::size_t n) {
    // Asking for more events than are queued sends them all.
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
    // Times before 1970 are clamped to the epoch. For example, 1.5 s after the epoch gives secs 1
    // and millis 500, so the text ends in ".500Z".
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
    // Only the first space becomes "T".
    if (const std::size_t space = text.find(' '); space != std::string::npos) text[space] = 'T';
    return text;
}

std::string local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the local time cannot be computed, the epoch date is returned.
    if (localtime_r(&now, &local) == nullptr) return "1970-01-01";
    char date[16];
    // Each field is reduced modulo its width so the text always fits the 16-byte buffer (ten
    // characters plus the terminator).
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", (local.tm_year + 1900) % 10000, (local.tm_mon + 1) % 100,
                  local.tm_mday % 100);
    return date;
}

bool is_immediate_event(std::string_view name) {
    return std::find(kImmediateEvents.begin(), kImmediateEvents.end(), name) != kImmediateEvents.end();
}

}  // namespace kelvra
