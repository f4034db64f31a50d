// The application core on the headless backend: state, run events, exit, the event-loop rules, the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loop_thread.hpp"
#include "support/waits.hpp"
#include "webshell/app.hpp"
#include "webshell/headless.hpp"

using namespace webshell;
using dayglass::testing::wait_ready;
using webshell::testing::LoopThread;

namespace {

// Forces the Headless backend whatever the builder had and reports a failed build as a test
// failure.
App build(Builder builder = {}) {
    builder.backend(Backend::Headless);
    auto app = builder.build(AppConfig{});
    EXPECT_TRUE(app.ok()) << app.error();
    return std::move(*app);
}

struct Counter {
    // Built from an int, so manage<Counter>(1) passes its argument to this constructor.
    explicit Counter(int v) : value(v) {}
    int value;
};

// The event log of one run: what each hook saw, in order, and on which thread.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// The "ready" and "exit N" strings the journal expectations are written in.
std::string describe(const RunEvent& e) {
    return e.kind == RunEvent::Kind::Ready ? "ready" : "exit " + std::to_string(e.exit_code);
}

}  // namespace

TEST(ManagedState, FirstRegistrationWinsAcrossThreads) {
    Builder builder;
    // Registered on the builder, so the handle's later manage<Counter>(2) returns false and state
    // keeps 1.
    builder.manage<Counter>(1);
    App app = build(std::move(builder));
    AppHandle h = app.handle();
    EXPECT_FALSE(h.manage<Counter>(2));
    EXPECT_EQ(h.state<Counter>().value, 1);
    EXPECT_EQ(h.try_state<std::string>(), nullptr);

    // Many threads race to register one type: exactly one wins and everyone sees the winner.
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    // The barrier releases all eight threads at once so that their manage calls really race.
    std::barrier start(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            if (h.manage<std::string>(std::to_string(i))) ++wins;
            EXPECT_NE(h.try_state<std::string>(), nullptr);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(&h.state<std::string>(), h.try_state<std::string>());
}

TEST(ManagedState, NonMovableTypesAreBuiltInPlace) {
    // Its mutex makes the type neither copyable nor movable, so manage<Guarded>() must construct
    // it where it is stored.
    struct Guarded {
        std::mutex mutex;
        int n = 3;
    };
    App app = build();
    EXPECT_TRUE(app.handle().manage<Guarded>());
    EXPECT_EQ(app.handle().state<Guarded>().n, 3);
}

TEST(RunEvents, SetupThenServicesThenApplicationOnTheLoopThread) {
    Journal journal;
    std::thread::id loop_thread;
    Builder builder;
    // Two services, registered in this order, so the journal shows that setup and run events
    // follow registration order.
    for (const char* name : {"first", "second"}) {
        Service s;
        s.name = name;
        s.setup = [&journal, name](const AppHandle& h) {
            journal.add(std::string(name) + " setup");
            EXPECT_FALSE(h.is_main_thread());
            return base::Status{};
        };
        s.on_run_event = [&journal, name](const AppHandle&, const RunEvent& e) {
            journal.add(std::string(name) + " " + describe(e));
        };
        builder.plugin(std::move(s));
    }
    builder.setup([&](const AppHandle& h) {
        loop_thread = std::this_thread::get_id();
        EXPECT_TRUE(h.is_main_thread());
        journal.add("app setup");
        return base::Status{};
    });
    App app = build(std::move(builder));
    // Service setups have already run during build(), off the loop; the app's own setup has not.
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"first setup", "second setup"}));

    std::promise<void> ready;
    LoopThread loop(app, [&](const AppHandle& h, const RunEvent& e) {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        journal.add("app " + describe(e));
        if (e.kind == RunEvent::Kind::Ready) {
            h.exit(9);  // the first exit request wins
            ready.set_value();
        }
    });
    ASSERT_TRUE(wait_ready(ready.get_future(), "the Ready event"));
    // Comes after the handler's exit(9) and so loses, as does stop(4); the run ends with 9.
    app.handle().exit(3);
    EXPECT_EQ(loop.stop(4), 9);
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"first setup", "second setup", "app setup", "first ready",
                                                       "second ready", "app ready", "first exit 9", "second exit 9",
                                                       "app exit 9"}));
}

TEST(RunEvents, ExitBeforeRunStillDeliversReadyFirst) {
    Journal journal;
    App app = build();
    // Requested before run(): run() still delivers Ready first, then Exit with the stored code 5.
    app.handle().exit(5);
    int code = app.run([&](const AppHandle&, const RunEvent& e) { journal.add(describe(e)); });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"ready", "exit 5"}));
}

TEST(RunEvents, TerminationSignalEndsThroughExitWithCodeZero) {
    Journal journal;
    App app = build();
    std::promise<void> ready;
    std::promise<void> exiting;
    LoopThread loop(app, [&](const AppHandle&, const RunEvent& e) {
        journal.add(describe(e));
        (e.kind == RunEvent::Kind::Ready ? ready : exiting).set_value();
    });
    ASSERT_TRUE(wait_ready(ready.get_future(), "the Ready event"));
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(wait_ready(exiting.get_future(), "the Exit event after SIGTERM"));
    // SIGTERM already asked for exit with 0, so stop's later request for 7 has no effect.
    EXPECT_EQ(loop.stop(7), 0);  // the signal's exit came first
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"ready", "exit 0"}));
}

TEST(RunEvents, TerminationSignalBeforeRunIsKeptUntilTheLoopRuns) {
    Journal journal;
    App app = build();
    ::kill(::getpid(), SIGTERM);  // unwatched until run(), it would end this program here
    // The signal sent before run() is delivered once the loop runs, as exit 0 after Ready.
    int code = app.run([&](const AppHandle&, const RunEvent& e) { journal.add(describe(e)); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"ready", "exit 0"}));
}

// A loop that is blocked when the signal comes: after kTerminationGrace the services' termination hooks hear
// that it is stalled, on a thread that is not the loop, and the process ends with code 0 without Exit.
TEST(RunEvents, TerminationSignalEndsABlockedLoopAfterTheGrace) {
    // The dying program runs in a fresh process (a fork of this one, which runs threads, could not start its own
    // under ThreadSanitizer); it finds the file it reports to through the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent picks the report file and exports it, and a stale copy is removed. The child that
    // runs the death test reads the same path back from the environment.
    const char* named = std::getenv("WEBSHELL_TEST_TERMINATION_HEARD");
    const std::filesystem::path heard =
        named != nullptr ? std::filesystem::path(named)
                         : std::filesystem::temp_directory_path() /
                               ("webshell-termination-" + std::to_string(::getpid()));
    if (named == nullptr) {
        ::setenv("WEBSHELL_TEST_TERMINATION_HEARD", heard.c_str(), 1);
        std::filesystem::remove(heard);
    }
    // In the child, the Ready handler sends SIGTERM and then never returns. The loop cannot handle
    // the request, and only the termination hooks, called off the loop, can report.
    const auto blocked_loop = [&heard] {
        Builder builder;
        builder.plugin(Service{
            .name = "saver",
            .commands = {},
            .setup = {},
            .on_run_event =
                [&heard](const AppHandle&, const RunEvent& e) {
                    std::ofstream(heard, std::ios::app) << describe(e) << '\n';
                    if (e.kind != RunEvent::Kind::Ready) return;
                    ::kill(::getpid(), SIGTERM);
                    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the loop is stuck for good
                },
            .on_termination =
                [&heard](const AppHandle& app, Termination termination) {
                    std::ofstream(heard, std::ios::app)
                        << (termination == Termination::Requested ? "requested" : "stalled")
                        << (app.is_main_thread() ? " on the loop" : "") << '\n';
                },
        });
        App app = build(std::move(builder));
        app.run();
        // Reached only if run() returned, which the expected exit code 0 rules out.
        std::_Exit(9);
    };
    EXPECT_EXIT(blocked_loop(), ::testing::ExitedWithCode(0), "");
    std::ifstream in(heard);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "requested" and then "stalled", neither carrying " on the loop": both hooks ran on another
    // thread.
    EXPECT_EQ(text, "ready\nrequested\nstalled\n");
    std::filesystem::remove(heard);
}

TEST(Build, FailsOnBadServicesAndFailedSetup) {
    {
        Builder b;
        // A second service with the same name makes build() fail and name the duplicate.
        b.plugin(Service{"dup", {}, {}, {}, {}}).plugin(Service{"dup", {}, {}, {}, {}}).backend(Backend::Headless);
        auto app = b.build({});
        ASSERT_FALSE(app.ok());
        EXPECT_EQ(app.error(), "service registered twice: dup");
    }
    {
        Builder b;
        // A service name containing '|' is rejected.
        b.plugin(Service{"a|b", {}, {}, {}, {}}).backend(Backend::Headless);
        EXPECT_FALSE(b.build({}).ok());
    }
    {
        Builder b;
        // A failing setup fails build(), its message wrapped with the service's name.
        b.plugin(Service{"guard", {}, [](const AppHandle&) { return base::Status(base::Error{"locked"}); }, {}, {}})
            .backend(Backend::Headless);
        auto app = b.build({});
        ASSERT_FALSE(app.ok());
        EXPECT_EQ(app.error(), "service guard failed to set up: locked");
    }
}

TEST(EventLoop, WaitingCallsAreRefusedOnTheLoopThreadAndServedFromOthers) {
    App app = build();
    AppHandle h = app.handle();
    std::promise<std::vector<std::string>> refusals;
    // Inside the Ready handler, on the loop thread, each waiting call returns its refusal instead
    // of waiting for the loop it is blocking.
    LoopThread loop(app, [&](const AppHandle& handle, const RunEvent& e) {
        if (e.kind != RunEvent::Kind::Ready) return;
        std::vector<std::string> texts;
        WindowConfig config;
        config.label = "w";
        texts.push_back(handle.create_window(config).error());
        texts.push_back(handle.call_on_main_thread<int>("probe", [] { return base::Result<int>(1); }).error());
        texts.push_back(handle.spawn([] { return 1; }).wait().error());
        refusals.set_value(texts);
    });
    auto texts = refusals.get_future().get();
    EXPECT_EQ(texts[0], "create_window was called on the event-loop thread, where it would wait for itself; call it "
                        "from another thread");
    EXPECT_EQ(texts[1], "probe was called on the event-loop thread, where it would wait for itself; call it from "
                        "another thread");
    EXPECT_EQ(texts[2], "Task::wait was called on the event-loop thread, where waiting stalls every window");

    // From the test thread the same call is served, and the job sees itself on the loop.
    auto on_loop = h.call_on_main_thread<bool>("probe", [&] { return base::Result<bool>(h.is_main_thread()); });
    ASSERT_TRUE(on_loop.ok());
    EXPECT_TRUE(*on_loop);
    EXPECT_FALSE(h.is_main_thread());

    // A window operation from the window's own event handler (on the loop) is refused, not deadlocked.
    std::promise<std::string> from_handler;
    WindowConfig config;
    config.label = "main";
    config.on_event = [&](const Window& w, WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::CloseRequested) {
            from_handler.set_value(w.is_visible().error());
            e.prevent_close();
        }
    };
    auto window = h.create_window(config);
    ASSERT_TRUE(window.ok()) << window.error();
    // The handler prevents the close, and request_close answers false.
    EXPECT_EQ(HeadlessDriver::of(h)->request_close("main").value_or(true), false);
    EXPECT_EQ(from_handler.get_future().get(),
              "Window::is_visible was called on the event-loop thread, where it would wait for itself; call it from "
              "another thread");

    // Once the loop has stopped, every call below fails at once instead of blocking.
    loop.stop(0);
    // After the loop has ended, nothing waits forever.
    EXPECT_EQ(window->show().error(), "Window::show failed: the event loop has ended");
    EXPECT_FALSE(h.run_on_main_thread([] {}).ok());
    EXPECT_FALSE(h.emit("x", nullptr).ok());
    EXPECT_FALSE(h.window("main").has_value());
}

TEST(EventLoop, JobsRunInOrderOnTheLoop) {
    App app = build();
    AppHandle h = app.handle();
    std::vector<int> order;
    std::promise<void> done;
    // All hundred jobs and the final one are queued before the loop starts. When the final job
    // runs, the others must already have run, in queue order.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(h.run_on_main_thread([&order, i] { order.push_back(i); }).ok());
    ASSERT_TRUE(h.run_on_main_thread([&] { done.set_value(); }).ok());
    LoopThread loop(app);
    ASSERT_TRUE(wait_ready(done.get_future(), "the queued job after the first hundred"));
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(Runtime, SpawnedTasksRunOffTheLoopAndReportFailures) {
    App app = build();
    AppHandle h = app.handle();
    auto value = h.spawn([&] { return h.is_main_thread() ? -1 : 42; });
    EXPECT_EQ(value.wait().value_or(0), 42);
    // A task's result can be taken only once; the second wait reports that.
    EXPECT_EQ(value.wait().error(), "task result already taken");

    // An exception escaping the job becomes the task's error, with its what() text.
    auto thrown = h.spawn([]() -> int { throw std::runtime_error("disk full"); });
    EXPECT_EQ(thrown.wait().error(), "task failed: disk full");

    auto nothing = h.spawn([] {});
    EXPECT_TRUE(nothing.wait().ok());

    // Waiting inside a worker is refused rather than risking a starved pool.
    auto nested = h.spawn([h] { return h.spawn([] { return 1; }).wait().error(); });
    EXPECT_EQ(nested.wait().value_or(""), "Task::wait was called on an async runtime worker, where waiting can use "
                                          "up the pool");

    // Move-only jobs (an Invoke's responder, a promise) are accepted.
    std::promise<int> p;
    auto f = p.get_future();
    // The lambda owns a promise and is therefore move-only; spawn must accept it.
    h.spawn([p = std::move(p)]() mutable { p.set_value(5); });
    EXPECT_EQ(f.get(), 5);
}

// Threads of this process named like the runtime's workers.
int async_workers() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "webshell-async") ++count;
    }
    return count;
}

// No worker before the first job, one for it, and more only as jobs overlap, up to the pool's size. (A job
// spawned just as another finishes may find its worker not yet free and start one more.)
TEST(Runtime, StartsWorkersAsJobsNeedThem) {
    App app = build();
    AppHandle h = app.handle();
    EXPECT_EQ(async_workers(), 0);
    EXPECT_TRUE(h.spawn([] {}).wait().ok());
    EXPECT_EQ(async_workers(), 1);

    // Jobs that wait for one another need a worker each.
    const unsigned size = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    const auto n = static_cast<std::ptrdiff_t>(std::min(3u, size));
    // No job can pass the barrier until all n are running at once, so finishing proves that at
    // least n workers existed.
    std::barrier meet(n);
    std::vector<Task<void>> together;
    for (std::ptrdiff_t i = 0; i < n; ++i) together.push_back(h.spawn([&meet] { meet.arrive_and_wait(); }));
    for (auto& t : together) EXPECT_TRUE(t.wait().ok());
    EXPECT_GE(async_workers(), n);
    EXPECT_LE(async_workers(), static_cast<int>(size));
}

TEST(Runtime, JobsStillQueuedWhenTheAppEndsFailTheirTasks) {
    auto app = std::make_unique<App>(build());
    AppHandle h = app->handle();
    // Occupy every worker, then queue one more job that cannot start before the app ends.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<unsigned> started{0};
    std::vector<Task<void>> busy;
    // Every worker is occupied by a job blocked on `released`, and the loop below waits until all
    // of them have started. The job queued next therefore cannot start.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < workers; ++i)
        busy.push_back(h.spawn([&started, released] {
            ++started;
            released.wait();
        }));
    while (started.load() < workers) std::this_thread::yield();
    auto queued = h.spawn([] { return 1; });

    // Destroying the app waits for the busy workers, which wait for `release`, so the destruction
    // runs on another thread. Meanwhile the queued job's task must already fail.
    std::thread ending([&] { app.reset(); });  // waits for the busy workers
    EXPECT_EQ(queued.wait().error(), "the async runtime has stopped");
    // Only now may the busy jobs finish, letting the app's destruction complete and each busy task
    // succeed.
    release.set_value();
    ending.join();
    for (auto& t : busy) EXPECT_TRUE(t.wait().ok());
}
