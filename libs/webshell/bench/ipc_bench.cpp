// IPC round trips and asset lookups.
//   webshell_ipc_bench                                   headless dispatch and asset figures
//   tests/support/with-desktop webshell_ipc_bench        adds the page -> native -> page round trip in WebKitGTK
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "gtk/gtk_testing.hpp"
#include "webshell/app.hpp"
#include "webshell/headless.hpp"
#include "webshell_bench_assets.hpp"

using namespace webshell;
using namespace std::chrono_literals;

namespace {

// Answers only "echo", resolving with the call's own arguments so the payload travels both ways;
// any other command returns false.
bool echo(const AppHandle&, Invoke& call) {
    if (call.command() != "echo") return false;
    call.resolve(call.args());
    return true;
}

// /proc/self/statm starts with total and resident size in pages; resident pages times page size in
// KiB gives KiB, e.g. 1000 pages of 4096 bytes give 4000. Stays 0 if the file can't be read.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_HeadlessIpcRoundTrip(benchmark::State& state) {
    Builder builder;
    builder.backend(Backend::Headless).commands(echo);
    auto app = builder.build({});
    AppHandle h = app->handle();
    // The event loop runs on its own thread; the window is created from this one.
    std::thread loop([&] { app->run(); });
    WindowConfig w;
    w.label = "main";
    (void)h.create_window(w);
    auto* driver = HeadlessDriver::of(h);
    const Json args{{"n", 1}, {"text", "round trip"}};
    // get() waits for each answer, so one iteration is a full dispatch and reply.
    for (auto _ : state) benchmark::DoNotOptimize(driver->invoke("main", "echo", args).get());
    // Exit stops the loop so the join can return.
    h.exit(0);
    loop.join();
}
BENCHMARK(BM_HeadlessIpcRoundTrip);

// 10,000 sequential calls from the page, timed in the page; reports the median and the 99th percentile per
// call, and how much the process's resident memory grew over the calls and over 10,000 more.
void BM_PageIpcRoundTrip(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs a display: run it inside tests/support/with-desktop");
        return;
    }
    Builder builder;
    builder.backend(Backend::Gtk).commands(echo);
    AppConfig config;
    config.assets = &webshell_bench_assets();
    auto app = builder.build(config);
    if (!app) {
        state.SkipWithError(app.error().c_str());
        return;
    }
    AppHandle h = app->handle();
    Json figures;
    long rss_growth = 0;
    long rss_growth_second = 0;
    // The GTK loop runs on this thread in app->run(); the worker makes the window, drives the
    // page, then calls exit to end the loop.
    std::thread worker([&] {
        WindowConfig w;
        w.label = "main";
        w.visible = false;
        auto window = h.create_window(w);
        if (window && detail::testing::wait_page_loaded(*window, 60s)) {
            // WebKit rounds performance.now() to whole milliseconds, so calls are timed in batches of 50.
            const char* script = R"(
                const invoke = window.__WEBSHELL__.core.invoke;
                const batch = 50;
                const times = [];
                for (let b = 0; b < args.calls / batch; b++) {
                    const t0 = performance.now();
                    for (let i = 0; i < batch; i++) await invoke('echo', { n: i, text: 'round trip' });
                    times.push((performance.now() - t0) / batch);
                }
                times.sort((a, b) => a - b);
                return { median: times[times.length >> 1], p99: times[Math.floor(times.length * 0.99)] };
            )";
            (void)detail::testing::run_page_script(*window, script, Json{{"calls", 2000}}, 120s);  // warm-up
            // The 2000-call warm-up is left out of both figures; growth is measured over the first
            // run and again over a second of the same size.
            const long before = resident_kib();
            auto r = detail::testing::run_page_script(*window, script, Json{{"calls", 10000}}, 300s);
            rss_growth = resident_kib() - before;
            const long before_second = resident_kib();
            (void)detail::testing::run_page_script(*window, script, Json{{"calls", 10000}}, 300s);
            rss_growth_second = resident_kib() - before_second;
            // Only the first measured run's timings are reported.
            if (r) figures = *r;
        }
        h.exit(0);
    });
    app->run();
    worker.join();
    if (!figures.is_object()) {
        state.SkipWithError("the page did not answer");
        return;
    }
    // 10,000 calls in batches of 50 give 200 samples: median is sample 100, p99 sample 198; the
    // median in ms becomes seconds for the single manual-timed iteration.
    for (auto _ : state) state.SetIterationTime(figures["median"].get<double>() / 1000.0);
    state.counters["p99_ms"] = figures["p99"].get<double>();
    state.counters["rss_growth_kib"] = static_cast<double>(rss_growth);
    state.counters["rss_growth_again_kib"] = static_cast<double>(rss_growth_second);
}
BENCHMARK(BM_PageIpcRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Lookup and decompression of the largest embedded file.
void BM_AssetLargest(benchmark::State& state) {
    Assets assets(webshell_bench_assets());
    const auto& entries = assets.table().entries;
    auto largest = std::max_element(entries.begin(), entries.end(), [](const AssetEntry& a, const AssetEntry& b) {
        return a.original_size < b.original_size;
    });
    const std::string path(largest->path);
    for (auto _ : state) benchmark::DoNotOptimize(assets.get(path));
    state.SetLabel(path);
    // Bytes per iteration are the decompressed size, so the rate counts output bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largest->original_size));
}
BENCHMARK(BM_AssetLargest)->Unit(benchmark::kMicrosecond);

}  // namespace
