/*
 * Tests the analytics pipeline: how an event is put together from super and given properties, how
 * its text is printed and timestamped, and the per-name daily cap. They also cover the
 * thousand-event queue and its file, a failed save, wake signals, counters, marks and state
 * saving. Each test builds its own Analytics on an unreachable loopback address over a fresh
 * temporary folder, so nothing is sent and every file is written there.
 */
#include "kelvra/analytics/event.hpp"
#include "kelvra/analytics/pipeline.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace kelvra {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempFolder;

class Pipeline : public ::testing::Test {
protected:
    // Port 1 on loopback: events are queued and saved but never delivered.
    Analytics make(json super_properties = json::object()) {
        return Analytics("http://127.0.0.1:1", "install-1", folder_.path(), "phc_key", EventQueue{},
                         std::move(super_properties), AnalyticsState{});
    }
    // Parses every stored event text back into JSON while holding the queue through with_queue.
    static std::vector<json> queued(Analytics& analytics) {
        return analytics.with_queue([](const EventQueue& queue) {
            std::vector<json> events;
            for (const std::string& text : queue.events) events.push_back(json::parse(text));
            return events;
        });
    }

    TempFolder folder_;
    // A fixed instant 7 ms past a whole second, so timestamps show their millisecond part.
    const std::chrono::system_clock::time_point at_{std::chrono::milliseconds(1'797'242'400'007)};
};

TEST_F(Pipeline, EventCarriesSuperPropertiesUnderTheGivenOnes) {
    Analytics analytics = make({{"app_id", "dayglass"}, {"source", "super"}});
    // The given "source" overrides the super property of the same name.
    analytics.track_event_at("window_opened", {{"source", "tray"}, {"consented", true}}, "2026-12-14", at_);
    // Null or non-object properties leave only the super properties.
    analytics.track_event_at("history_cleared", nullptr, "2026-12-14", at_);
    analytics.track_event_at("odd", json::array({1}), "2026-12-14", at_);
    const std::vector<json> events = queued(analytics);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["properties"], json({{"app_id", "dayglass"}, {"consented", true}, {"source", "tray"}}));
    EXPECT_EQ(events[1]["properties"], json({{"app_id", "dayglass"}, {"source", "super"}}));
    EXPECT_EQ(events[2]["properties"], events[1]["properties"]);
    EXPECT_EQ(events[0]["event"], "window_opened");
    EXPECT_EQ(events[0]["distinct_id"], "install-1");
    EXPECT_EQ(events[0]["timestamp"], "2026-12-14T10:00:00.007Z");
    // The id has the random version-4 form.
    EXPECT_TRUE(std::regex_match(events[0]["uuid"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(events[0]["uuid"], events[1]["uuid"]);
    // Keys in byte order, as saved and sent.
    const std::string text = analytics.with_queue([](const EventQueue& q) { return q.events.front(); });
    // Keys come out in byte order.
    EXPECT_LT(text.find("\"distinct_id\""), text.find("\"event\""));
    EXPECT_LT(text.find("\"properties\""), text.find("\"timestamp\""));
    EXPECT_LT(text.find("\"timestamp\""), text.find("\"uuid\""));
}

TEST_F(Pipeline, AssembledTextIsThePrintedEvent) {
    // Nested values, escapes, empty objects and a replaced super property all print as the library prints them.
    const json given = {{"$set", {{"consented", true}, {"list", {1, {{"a", nullptr}}}}}},
                        {"quote\"key", "line\nbreak \u00e9"}, {"m", json::object()}, {"z", json::array()}, {"b", 2}};
    // Runs once without super properties and once with some that overlap a given key ("b") or sort
    // after every given key ("zz").
    for (const json& super : {json::object(), json({{"b", 1}, {"nested", {{"x", {{"y", 1}}}}}, {"zz", "last"}})}) {
        Analytics analytics = make(super);
        analytics.track_event_at("evt\"name", given, "d", at_);
        analytics.track_event_at("plain", nullptr, "d", at_);
        analytics.with_queue([](const EventQueue& queue) {
            // Each stored text must match, byte for byte, what queued_event_text prints for the
            // parsed event.
            for (const std::string& text : queue.events) EXPECT_EQ(text, queued_event_text(json::parse(text)));
        });
    }
}

TEST_F(Pipeline, TimestampsBeforeTheEpochAndAtWholeSeconds) {
    // A time before the epoch is clamped to the epoch.
    EXPECT_EQ(event_timestamp(std::chrono::system_clock::time_point(-5s)), "1970-01-01T00:00:00.000Z");
    // Milliseconds are always printed as three digits.
    EXPECT_EQ(event_timestamp(std::chrono::system_clock::time_point(86400s + 999ms)), "1970-01-02T00:00:00.999Z");
    EXPECT_EQ(iso_seconds(1'797'242'400), "2026-12-14T10:00:00Z");
}

TEST_F(Pipeline, TwoHundredEventsOfOneNamePerLocalDate) {
    Analytics analytics = make();
    // On one date, 201 events of one name keep just the first 200. An event of another name is
    // still taken, and a new date starts the count again.
    for (int i = 0; i < 201; ++i) analytics.track_event_at("settings_changed", {{"i", i}}, "2026-12-14", at_);
    analytics.track_event_at("tab_viewed", nullptr, "2026-12-14", at_);
    std::vector<json> events = queued(analytics);
    ASSERT_EQ(events.size(), 201u);
    EXPECT_EQ(events[199]["properties"]["i"], 199);
    EXPECT_EQ(events[200]["event"], "tab_viewed");
    analytics.track_event_at("settings_changed", {{"i", 0}}, "2026-12-15", at_);
    EXPECT_EQ(queued(analytics).back()["event"], "settings_changed");
}

TEST_F(Pipeline, QueueKeepsTheNewestThousandAndSavesThem) {
    Analytics analytics = make();
    // Each event gets its own date, so the daily cap never applies. The 1001st event pushes out
    // the oldest (i = 0), leaving i = 1..1000.
    for (int i = 0; i < 1001; ++i) analytics.track_event_at("e" + std::to_string(i % 10), {{"i", i}}, std::to_string(i), at_);
    analytics.save_queue();
    const json saved = json::parse(read_bytes(folder_ / "analytics-queue.json"));
    ASSERT_EQ(saved.size(), 1000u);
    EXPECT_EQ(saved.front()["properties"]["i"], 1);
    EXPECT_EQ(saved.back()["properties"]["i"], 1000);
    // The file is the pretty array, and it loads back as the same queue.
    EXPECT_EQ(read_bytes(folder_ / "analytics-queue.json"), saved.dump(2));
    const EventQueue loaded = parse_queue_text(read_bytes(folder_ / "analytics-queue.json"));
    EXPECT_EQ(queue_file_text(loaded), saved.dump(2));
    // A queue just loaded has nothing unsaved.
    EXPECT_FALSE(loaded.dirty);
}

TEST_F(Pipeline, AFailedSaveKeepsTheQueueDirtyUntilAWriteSucceeds) {
    Analytics analytics = make();
    analytics.track_event_at("a", nullptr, "d", at_);
    // A folder where the temporary file goes makes the write fail, as a read-only or full disk does.
    std::filesystem::create_directories(folder_ / "analytics-queue.tmp" / "x");
    analytics.save_queue();
    EXPECT_FALSE(std::filesystem::exists(folder_ / "analytics-queue.json"));
    EXPECT_TRUE(analytics.with_queue([](const EventQueue& q) { return q.dirty; }));
    std::filesystem::remove_all(folder_ / "analytics-queue.tmp");
    // Once the path is free again, the next save writes the file and clears the dirty flag.
    analytics.save_queue();
    EXPECT_EQ(json::parse(read_bytes(folder_ / "analytics-queue.json")).size(), 1u);
    EXPECT_FALSE(analytics.with_queue([](const EventQueue& q) { return q.dirty; }));
}

TEST_F(Pipeline, QueueFileReaderKeepsOnlyEvents) {
    // Empty text, an object instead of an array, and text trailing after the array all give an
    // empty queue.
    EXPECT_TRUE(parse_queue_text("").events.empty());
    EXPECT_TRUE(parse_queue_text("{\"event\": \"a\"}").events.empty());
    EXPECT_TRUE(parse_queue_text("[] []").events.empty());
    // A leading byte-order mark is accepted, and of the four elements only one is kept.
    EXPECT_EQ(parse_queue_text("\xEF\xBB\xBF[{\"event\": 1}, [], {\"x\": 1}, null]").events.size(), 1u);
    EXPECT_EQ(queue_file_text(EventQueue{}), "[]");
}

TEST_F(Pipeline, ImmediateEventsWakeTheSender) {
    Analytics analytics = make();
    analytics.track_event("app_quit", {{"source", "tray"}});
    const auto start = std::chrono::steady_clock::now();
    // If app_quit didn't set the wake flag, this wait would last an hour.
    analytics.wait_for_wake(1h);  // the flag set by app_quit ends the wait at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);

    // flush_soon from another thread ends a wait already in progress.
    std::thread waker([&] { analytics.flush_soon(); });
    analytics.wait_for_wake(1h);
    waker.join();
}

TEST_F(Pipeline, CountersBecomeEventsOnceAndMarksAreKept) {
    Analytics analytics = make();
    analytics.add_counter("net_retries", 2);
    // Additions to one counter are summed: 2 + 3 gives a count of 5.
    analytics.add_counter("net_retries", 3);
    // A counter of zero gives no event.
    analytics.add_counter("zero", 0);
    analytics.report_counters();
    // The second report finds the counters reset and adds nothing.
    analytics.report_counters();
    const std::vector<json> events = queued(analytics);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "net_retries");
    EXPECT_EQ(events[0]["properties"], json({{"count", 5}}));

    // A mark that was never set reads as empty.
    EXPECT_FALSE(analytics.mark("consent_shown"));
    const auto now = std::chrono::steady_clock::now();
    analytics.set_mark("consent_shown", now);
    EXPECT_EQ(analytics.mark("consent_shown"), now);
}

TEST_F(Pipeline, StateChangesAreSaved) {
    Analytics analytics = make();
    // change_state writes the state file straight away.
    analytics.change_state([](AnalyticsState& state) { state.last_daily = "2026-12-14"; });
    EXPECT_EQ(parse_analytics_state(read_bytes(folder_ / "analytics-state.json"))->last_daily, "2026-12-14");
}

}  // namespace
}  // namespace kelvra
