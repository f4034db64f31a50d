// Figures for the tracker's hot paths: one counted tick, the reading commands over day files (also the first
// answer of a fresh process), writing and reading a day file of 200 applications, and the desktop-entry
// look-ups over a large, changing application folder and beside an oversized entry.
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
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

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

// What a child run of this program with `arg` printed; none when it failed.
std::optional<std::string> run_child(const std::string& arg) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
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
    return text;
}

// The child's CPU seconds for its first answer; none when it failed.
std::optional<double> run_first_week_child(const std::filesystem::path& root) {
    const auto text = run_child(std::string(kFirstWeekChild) + root.native());
    if (!text) return std::nullopt;
    return std::strtod(text->c_str(), nullptr);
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

// Desktop-entry look-ups. An application folder of 20,000 entries, changed every second (an entry created or
// removed), with an application in front that has no entry: an X11 process (arg 0) or a Wayland application id
// (arg 1). The tracker ticks every two seconds of real time for two minutes; the figure is the process's CPU
// time in the second minute (every thread's, the first reading of the folder left out) as a share of a CPU.
void BM_LookUpsInAChangingFolder(benchmark::State& state) {
    Fixture f(0);
    const std::filesystem::path apps = f.root / "applications";
    std::filesystem::create_directories(apps);
    for (int i = 0; i < 20'000; ++i) {
        std::ofstream(apps / ("org.example.App" + std::to_string(i) + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Application " << i << "\nExec=example-app-" << i
            << " %U\nIcon=example-app\nCategories=Utility;\n";
    }
    if (state.range(0) == 0) {
        f.host->fake.fake_processes().put_process(100, "/usr/bin/unlisted");
    } else {
        platform::testing::FakeDesktop::Window window{20, 0, "org.example.Unlisted", std::nullopt, std::nullopt, {}};
        window.app_id = "org.example.Unlisted";
        f.host->fake.fake_desktop().set_foreground_source({platform::ForegroundSourceKind::wlroots, {}});
        f.host->fake.fake_desktop().put_window(window);
        f.host->fake.fake_desktop().set_foreground(20);
    }
    for (auto _ : state) {
        Tracker tracker(*f.host, DesktopEntryIndex({apps}));
        const auto start = std::chrono::steady_clock::now();
        double measured_from = 0;
        for (int second = 0; second < 120; ++second) {
            std::this_thread::sleep_until(start + std::chrono::seconds(second));
            if (second == 60) measured_from = cpu_secs();
            const auto churn = apps / "org.example.Churn.desktop";
            if (second % 2 == 0) {
                std::ofstream(churn) << "[Desktop Entry]\nName=Churn\nExec=churn\n";
                f.host->fake.fake_clock().advance(2);
                tracker.tick();
            } else {
                std::filesystem::remove(churn);
            }
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(120));
        const double spent = cpu_secs() - measured_from;
        state.SetIterationTime(60);
        state.counters["cpu_percent_per_minute"] = spent / 60 * 100;
    }
}
BENCHMARK(BM_LookUpsInAChangingFolder)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The first look-up of a fresh process with and without a 512 MB entry (a sparse file) beside the entry of the
// application in front: the child ticks until the application has its entry's name, then prints how long its
// first tick took and its peak resident memory.
constexpr std::string_view kFirstNameChild = "--first-name-child=";

int first_name_child(const std::filesystem::path& root) {
    const auto host = host_over(root);
    if (!setup_tracker(*host)) return 2;
    host->fake.fake_processes().put_process(100, "/usr/bin/editor");
    host->fake.fake_desktop().put_window({10, 100, "Editor", platform::Rect{0, 0, 800, 600},
                                          platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}, {}});
    host->fake.fake_desktop().set_foreground(10);
    Tracker tracker(*host, DesktopEntryIndex({root / "applications"}));
    const auto start = std::chrono::steady_clock::now();
    tracker.tick();
    const auto first_tick = std::chrono::steady_clock::now() - start;
    const auto named = [&] {
        TrackerState& s = *host->tracker_state();
        std::lock_guard lock(s.mutex);
        const auto it = s.day.apps.find("editor");
        return it != s.day.apps.end() && it->second.name == "Editor";
    };
    while (!named()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::minutes(2)) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tracker.tick();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld\n", std::chrono::duration<double, std::milli>(first_tick).count(), usage.ru_maxrss);
    return 0;
}

void BM_FirstNameBesideAHugeEntry(benchmark::State& state) {
    const auto root = std::filesystem::temp_directory_path() / ("dayglass-bench-names-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "applications");
    std::ofstream(root / "applications" / "editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Editor\nExec=/usr/bin/editor %F\n";
    if (state.range(0) != 0) {
        const int fd = ::open((root / "applications" / "huge.desktop").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, 512LL << 20) != 0) state.SkipWithError("cannot make the huge entry");
        if (fd >= 0) ::close(fd);
    }
    for (auto _ : state) {
        const auto text = run_child(std::string(kFirstNameChild) + root.native());
        double first_tick_ms = 0;
        long peak_kib = 0;
        if (!text || std::sscanf(text->c_str(), "%lf %ld", &first_tick_ms, &peak_kib) != 2) {
            state.SkipWithError("the child failed");
            break;
        }
        state.SetIterationTime(first_tick_ms / 1000);
        state.counters["first_tick_ms"] = first_tick_ms;
        state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024;
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_FirstNameBesideAHugeEntry)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dayglass

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]).starts_with(dayglass::kFirstWeekChild)) {
        return dayglass::first_week_child(std::string_view(argv[1]).substr(dayglass::kFirstWeekChild.size()));
    }
    if (argc == 2 && std::string_view(argv[1]).starts_with(dayglass::kFirstNameChild)) {
        return dayglass::first_name_child(std::string_view(argv[1]).substr(dayglass::kFirstNameChild.size()));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
