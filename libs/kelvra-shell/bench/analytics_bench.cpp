// Figures of the analytics pipeline: queuing an event with a full set of super properties, writing a full
// queue file, a sending cycle of an empty queue, and the memory of 1000 queued events.
#include "kelvra/analytics/event.hpp"
#include "kelvra/analytics/pipeline.hpp"
#include "kelvra/analytics/sender.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace {

using json = nlohmann::json;

// The super properties a start sets up (25 of them), as on a real Linux desktop.
json super_properties() {
    return {{"$os", "Linux"}, {"os_build", "6.1.0-13-amd64"}, {"os_version", "debian 12"},
            {"$os_version", "debian 12"}, {"arch", "x64"}, {"locale", "de-DE"}, {"$locale", "de-DE"},
            {"timezone", "Europe/Berlin"}, {"utc_offset_min", 60}, {"ram_total_gb", 16}, {"has_battery", false},
            {"app_id", "dayglass"}, {"app_version", "0.3.1"}, {"$app_name", "dayglass"}, {"$app_version", "0.3.1"},
            {"machine_id", "0e7f4a4c-1b2d-4e5f-8a9b-0c1d2e3f4a5b"}, {"launched_from_autostart", true},
            {"$lib", "kelvra-linux"}, {"$lib_version", "0.3.1"}, {"kelvra_device_id", "dev-0123456789"},
            {"install_token", "abc123xyz"}, {"install_campaign", "spring"}, {"ui_language", "de"},
            {"system_language", "de-DE"}, {"is_sharing_owner", true}};
}

std::filesystem::path temp_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvra-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

kelvra::Analytics make(const std::filesystem::path& folder) {
    return kelvra::Analytics("http://127.0.0.1:1", "0e7f4a4c-1b2d-4e5f-8a9b-0c1d2e3f4a5b", folder, "phc_key",
                             kelvra::EventQueue{}, super_properties(), kelvra::AnalyticsState{});
}

void track_event_with_25_super_properties(benchmark::State& state) {
    const auto folder = temp_folder();
    kelvra::Analytics analytics = make(folder);
    std::uint64_t n = 0;
    for (auto _ : state) {
        // A new name each time keeps the daily limit out of the way; the queue stays at its 1000.
        analytics.track_event("settings_changed_" + std::to_string(n++ % 100000),
                              {{"key", "retentionDays"}, {"value", 90}});
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(track_event_with_25_super_properties)->MeasureProcessCPUTime()->Repetitions(5)->ReportAggregatesOnly(true);

void save_queue_of_1000_events(benchmark::State& state) {
    const auto folder = temp_folder();
    kelvra::Analytics analytics = make(folder);
    for (int i = 0; i < 1000; ++i) analytics.track_event("e" + std::to_string(i % 150), {{"i", i}});
    for (auto _ : state) {
        analytics.with_queue([](kelvra::EventQueue& queue) { queue.dirty = true; });
        analytics.save_queue();
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(folder / "analytics-queue.json"));
    std::filesystem::remove_all(folder);
}
BENCHMARK(save_queue_of_1000_events)->Unit(benchmark::kMillisecond);

// Counts requests: an empty queue must make none.
class CountingAgent final : public kelvra::UploadAgent {
public:
    std::optional<long> post(const std::string&, const std::string&) override {
        ++requests;
        return 200;
    }
    int requests = 0;
};

void sending_cycle_of_an_empty_queue(benchmark::State& state) {
    const auto folder = temp_folder();
    kelvra::Analytics analytics = make(folder);
    CountingAgent agent;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelvra::send_batches(analytics, agent));
        analytics.save_queue();
    }
    if (agent.requests != 0) state.SkipWithError("an empty queue made a request");
    std::filesystem::remove_all(folder);
}
BENCHMARK(sending_cycle_of_an_empty_queue)->Unit(benchmark::kMicrosecond);

// Heap growth for 1000 events of the system's own kinds (with the full super properties).
void memory_of_1000_queued_events(benchmark::State& state) {
    const auto folder = temp_folder();
    for (auto _ : state) {
        kelvra::Analytics analytics = make(folder);
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        const char* names[] = {"app_started", "window_opened", "settings_changed", "tab_viewed", "daily_active"};
        for (int i = 0; i < 1000; ++i) {
            analytics.track_event(names[i % 5], {{"source", "tray"}, {"consented", true}, {"uptime_min", i}});
        }
        const std::size_t after = mallinfo2().uordblks;
        state.counters["added_MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(memory_of_1000_queued_events)->Iterations(1);

}  // namespace
