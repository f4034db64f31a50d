// Figures for the tracker's hot paths: one counted tick, the reading commands over day files (also the first
// answer of a fresh process), and writing and reading a day file of 200 applications.
#include "dayglass/commands.hpp"
#include "dayglass/day_file.hpp"
#include "dayglass/day_store.hpp"
#include "dayglass/lifecycle.hpp"
#include "dayglass/tracker.hpp"
#include "dayglass/tracker_state.hpp"
#include "platform/system.hpp"
#include "support/fake_host.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "support/own_window.hpp"  // last: Xlib macros

namespace dayglass {
namespace {

using testing::FakeHost;

Day day_of(int apps, std::uint64_t seed) {
    Day day;
    for (int i = 0; i < apps; ++i) {
        const std::string key = "application-" + std::to_string(i) + ".exe";
        day.apps[key] = {"Application number " + std::to_string(i), seed * 7 + static_cast<std::uint64_t>(i) * 13};
    }
    for (std::size_t h = 0; h < 24; ++h) day.hours[h] = seed * 100 + h;
    return day;
}

std::uint64_t tracker_total(Host& host) {
    TrackerState& s = *host.tracker_state();
    std::lock_guard lock(s.mutex);
    return s.day.total();
}

std::unique_ptr<FakeHost> host_over(const std::filesystem::path& root) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    auto host = std::make_unique<FakeHost>(root);
    host->fake.fake_clock().set(testing::local_secs(2025, 3, 20, 15, 30));
    return host;
}

// A data folder with `files` earlier day files of 200 applications each, and a host over it.
struct Fixture {
    explicit Fixture(int files) {
        root = std::filesystem::temp_directory_path() / ("dayglass-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        host = host_over(root);
        for (int k = 1; k <= files; ++k) {
            (void)write_day_file(day_path(*host, *add_days(today(*host), -k)), day_of(200, k));
        }
        host->fake.fake_processes().put_process(100, "/usr/bin/editor");
        host->fake.fake_desktop().put_window({10, 100, "Editor", platform::Rect{0, 0, 800, 600},
                                              platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, {}});
        host->fake.fake_desktop().set_foreground(10);
        (void)setup_tracker(*host);
    }
    ~Fixture() { std::filesystem::remove_all(root); }
    std::filesystem::path root;
    std::unique_ptr<FakeHost> host;
};

// Measures ticks after the first (which saves and warms the name cache); the saving ticks of the cadence are
// left out, so every measured tick is a plain counted one.
void measure_counted_ticks(benchmark::State& state, Tracker& tracker) {
    for (auto _ : state) {
        if ((tracker.consented_ticks() + 1) % kSaveEveryTicks == 0) {
            state.PauseTiming();
            tracker.tick();
            state.ResumeTiming();
        }
        tracker.tick();
    }
}

void BM_CountedTickFakeDesktop(benchmark::State& state) {
    Fixture f(0);
    Tracker tracker(*f.host, DesktopEntryIndex({}));
    tracker.tick();
    measure_counted_ticks(state, tracker);
}
BENCHMARK(BM_CountedTickFakeDesktop)->MeasureProcessCPUTime()->UseRealTime();

// The same tick against the real desktop when a display is present, with a window of this process in front:
// the cost of the X11 and /proc questions.
void BM_CountedTickX11(benchmark::State& state) {
    testing::OwnWindow window;
    if (std::getenv("DISPLAY") == nullptr || !window.open()) {
        state.SkipWithError("no X display");
        return;
    }
    Fixture f(0);
    auto real = platform::make_linux_system();
    f.host->real_system = real.get();
    FakeHost& host = *f.host;
    for (int i = 0; i < 500; ++i) {
        const auto front = real->desktop().foreground_window();
        if (front && front->pid == static_cast<std::uint32_t>(::getpid())) break;
        window.activate();
        usleep(10'000);
    }
    Tracker tracker(host, DesktopEntryIndex(xdg_application_dirs()));
    tracker.tick();
    if (tracker_total(host) == 0) {
        state.SkipWithError("the window never came to the front");
        return;
    }
    measure_counted_ticks(state, tracker);
}
BENCHMARK(BM_CountedTickX11)->MeasureProcessCPUTime()->UseRealTime();

// The reading commands over 7 (31) earlier days of 200 applications each, their files unchanged between calls.
void BM_GetToday(benchmark::State& state) {
    Fixture f(7);
    for (auto _ : state) benchmark::DoNotOptimize(get_today(*f.host));
}
BENCHMARK(BM_GetToday)->Unit(benchmark::kMicrosecond);

void BM_GetWeek(benchmark::State& state) {
    Fixture f(7);
    for (auto _ : state) benchmark::DoNotOptimize(get_week(*f.host));
}
BENCHMARK(BM_GetWeek)->Unit(benchmark::kMicrosecond);

// The same with every earlier day's file changed before each call, so each is read and parsed again.
void touch_day_files(const std::filesystem::path& root) {
    static auto stamp = std::filesystem::file_time_type::clock::now();
    stamp += std::chrono::seconds(1);
    for (const auto& entry : std::filesystem::directory_iterator(root / "days"))
        std::filesystem::last_write_time(entry.path(), stamp);
}

void measure_cold(benchmark::State& state, nlohmann::ordered_json (*command)(Host&)) {
    Fixture f(7);
    for (auto _ : state) {
        state.PauseTiming();
        touch_day_files(f.root);
        state.ResumeTiming();
        benchmark::DoNotOptimize(command(*f.host));
    }
}

void BM_GetTodayCold(benchmark::State& state) { measure_cold(state, get_today); }
BENCHMARK(BM_GetTodayCold)->Unit(benchmark::kMicrosecond);

void BM_GetWeekCold(benchmark::State& state) { measure_cold(state, get_week); }
BENCHMARK(BM_GetWeekCold)->Unit(benchmark::kMicrosecond);

// The first get_week of a fresh process, as the page asks it when the window first opens: this program run
// again as a child (kFirstWeekChild) over the fixture's folder, which starts the tracker state as the
// application does and reports the CPU time of its first get_week alone. Each iteration is one child.
constexpr std::string_view kFirstWeekChild = "--first-week-child=";

double cpu_secs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int first_week_child(const std::filesystem::path& root) {
    const auto host = host_over(root);
    if (!setup_tracker(*host)) return 2;
    const double before = cpu_secs();
    const auto week = get_week(*host);
    const double spent = cpu_secs() - before;
    if (week.at("days").size() != 7) return 3;
    std::printf("%.9f\n", spent);
    return 0;
}

// The child's CPU seconds for its first answer; none when it failed.
std::optional<double> run_first_week_child(const std::filesystem::path& root) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string arg = std::string(kFirstWeekChild) + root.native();
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return std::nullopt;
    return std::strtod(text.c_str(), nullptr);
}

void BM_FirstWeekInFreshProcess(benchmark::State& state) {
    Fixture f(7);
    for (auto _ : state) {
        const std::optional<double> spent = run_first_week_child(f.root);
        if (!spent) {
            state.SkipWithError("the child failed");
            return;
        }
        state.SetIterationTime(*spent);
    }
}
BENCHMARK(BM_FirstWeekInFreshProcess)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

void BM_SeenApps(benchmark::State& state) {
    Fixture f(31);
    for (auto _ : state) benchmark::DoNotOptimize(seen_apps(*f.host));
}
BENCHMARK(BM_SeenApps)->Unit(benchmark::kMicrosecond);

void BM_WriteDayFile(benchmark::State& state) {
    Fixture f(0);
    const Day day = day_of(200, 3);
    const auto path = f.root / "days" / "2025-03-20.json";
    for (auto _ : state) {
        if (!write_day_file(path, day)) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WriteDayFile)->Unit(benchmark::kMicrosecond);

void BM_ReadDayFile(benchmark::State& state) {
    Fixture f(0);
    const auto path = f.root / "days" / "2025-03-20.json";
    (void)write_day_file(path, day_of(200, 3));
    for (auto _ : state) benchmark::DoNotOptimize(read_day_file(path));
}
BENCHMARK(BM_ReadDayFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dayglass

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]).starts_with(dayglass::kFirstWeekChild)) {
        return dayglass::first_week_child(std::string_view(argv[1]).substr(dayglass::kFirstWeekChild.size()));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
