// One behavioural suite for every backend: windows, their events, and page calls. A test file instantiates it
// with a harness that says how a page calls a command and how the window system closes or minimises a window:
//
//   struct Harness {
//       static constexpr webshell::Backend kBackend = ...;
//       static webshell::Answer invoke(const webshell::AppHandle&, const webshell::Window&, std::string cmd,
//                                      webshell::Json args);
//       static base::Result<bool> request_close(const webshell::AppHandle&, const webshell::Window&);
//       static base::Status minimize(const webshell::AppHandle&, const webshell::Window&);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, Behaviour, Harness);
//
// The event loop runs on the test's main thread (the GTK backend needs it there); each test body runs on a
// second thread, as the application's own threads would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webshell/app.hpp"
#include "webshell_test_assets.hpp"

namespace webshell::testing {

using namespace std::chrono_literals;

// Window events as texts ("focus on", "resize 0x0", "close"), in the order they arrived.
//
// A window's handler reaches its log through the log's sink, which it shares: a window can get events after its
// test's log has gone (while its application ends, or from the event loop of the next test), and those go nowhere.
class EventLog {
public:
    // Shared by the log and by every window handler that was given it. add holds the mutex while
    // it forwards, so once detach returns, no add can still be touching the log.
    class Sink {
    public:
        explicit Sink(EventLog* log) : log_(log) {}
        void add(std::string event) {
            std::lock_guard lock(mutex_);
            if (log_ != nullptr) log_->add(std::move(event));
        }
        void detach() {
            std::lock_guard lock(mutex_);
            log_ = nullptr;
        }

    private:
        std::mutex mutex_;
        // Null after detach; events added from then on are dropped.
        EventLog* log_;
    };

    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    // Detaching first means no handler can write into the members while they are being destroyed.
    ~EventLog() { sink_->detach(); }

    // open() copies this pointer into a window's handler, never the log itself.
    const std::shared_ptr<Sink>& sink() const { return sink_; }

    // Notifies after releasing the lock, so woken waiters do not immediately block on the mutex.
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        cv_.notify_all();
    }
    // Searches the whole list, so an event that arrived before the call also counts. Returns false
    // if the event does not show up within the timeout.
    bool wait_for(const std::string& event, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (e == event) return true;
            return false;
        });
    }
    // Returns a copy, so the caller can print it without holding the lock.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Emptied between steps so that a later wait_for cannot be met by an earlier event with the
    // same text.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    // Built with this; the log cannot be copied or assigned, so the pointer keeps naming the right
    // log.
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>(this);
};

template <class Harness>
class Behaviour : public ::testing::Test {
protected:
    // Builds the application, runs `body` on a second thread while this thread runs the event loop, and ends
    // the application when the body returns.
    void run(const std::function<void(const AppHandle&)>& body) {
        // The plugin answers every command with an object holding the command's name, and counts
        // its calls.
        Service service;
        service.name = "svc";
        service.commands = [this](const AppHandle&, Invoke& call) {
            ++service_calls;
            call.resolve(Json{{"service", call.command()}});
            return true;
        };
        Builder builder;
        builder.backend(Harness::kBackend)
            .plugin(std::move(service))
            .commands([this](const AppHandle& h, Invoke& call) {
                ++app_calls;
                if (call.command() == "add") {
                    auto a = call.arg<std::uint64_t>("a");
                    auto b = call.arg<std::uint64_t>("b");
                    // Comma operator: rejects with the argument's error, then returns true,
                    // because the call was handled.
                    if (!a) return call.reject(a.error()), true;
                    if (!b) return call.reject(b.error()), true;
                    call.resolve(*a + *b);
                    return true;
                }
                if (call.command() == "emit") {
                    auto name = call.arg<std::string>("name");
                    auto payload = call.arg<Json>("payload");
                    if (!name || !payload) return call.reject("bad emit"), true;
                    (void)h.emit(*name, *payload);
                    call.resolve(nullptr);
                    return true;
                }
                if (call.command() == "slow") {
                    // take_responder moves the answer out of the call, so the handler returns at
                    // once and the spawned job resolves it later with "done".
                    h.spawn([r = call.take_responder()]() mutable { r.resolve("done"); });
                    return true;
                }
                // Returning false makes the command unknown; the refusal "command Add not found"
                // below comes from this.
                return false;
            });
        AppConfig config;
        config.assets = &webshell_test_assets();
        config.csp = "default-src 'self'";
        // Window "main" may reach only plugin:svc|allowed; any other svc command is refused before
        // the plugin runs.
        config.access.capabilities.push_back(Capability{"main", {"plugin:svc|allowed"}});
        auto app = builder.build(config);
        ASSERT_TRUE(app.ok()) << app.error();
        AppHandle handle = app->handle();
        std::thread worker([&] {
            // If an ASSERT fails inside body, body returns early, and exit below still ends the
            // loop.
            body(handle);
            handle.exit(0);
        });
        // run blocks this thread on the event loop until the worker calls exit(0), then returns
        // that code.
        EXPECT_EQ(app->run(), 0);
        worker.join();
    }

    // A window of the test page whose events go to `log`.
    base::Result<Window> open(const AppHandle& app, const std::string& label, bool visible, EventLog& log,
                              bool keep_open = false) {
        WindowConfig config;
        config.label = label;
        config.title = "webshell " + label;
        config.width = 320;
        config.height = 240;
        config.min_width = 200;
        config.min_height = 150;
        config.visible = visible;
        config.skip_taskbar = true;
        config.maximizable = false;
        // Captures the shared sink by value, so a handler that outlives the log still has
        // something valid to call.
        config.on_event = [log = log.sink(), keep_open](const Window&, WindowEvent& e) {
            switch (e.kind) {
                case WindowEvent::Kind::CloseRequested:
                    log->add("close");
                    // Only a window opened with keep_open cancels the close; any other window
                    // closes after logging.
                    if (keep_open) e.prevent_close();
                    break;
                case WindowEvent::Kind::Resized:
                    log->add("resize " + std::to_string(e.size.width) + "x" + std::to_string(e.size.height));
                    break;
                case WindowEvent::Kind::Focused: log->add(e.focused ? "focus on" : "focus off"); break;
            }
        };
        return app.create_window(config);
    }

    // Atomic because the handlers run on the loop thread while the test body reads the counts on
    // the worker.
    std::atomic<int> app_calls{0};
    std::atomic<int> service_calls{0};
};

TYPED_TEST_SUITE_P(Behaviour);

TYPED_TEST_P(Behaviour, WindowsAreCreatedHiddenShownHiddenAndFoundByLabel) {
    this->run([this](const AppHandle& app) {
        EventLog log;
        auto window = this->open(app, "main", false, log);
        ASSERT_TRUE(window.ok()) << window.error();
        // value_or(true) makes a failed query fail the expectation, rather than pass as "hidden".
        EXPECT_EQ(window->is_visible().value_or(true), false);
        auto found = app.window("main");
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, *window);
        EXPECT_FALSE(app.window("other").has_value());
        // A second window with a label already in use is refused with this exact text.
        EXPECT_EQ(this->open(app, "main", false, log).error(), "create_window: a window labelled main already exists");

        ASSERT_TRUE(window->show().ok());
        EXPECT_EQ(window->is_visible().value_or(false), true);
        EXPECT_EQ(window->is_minimized().value_or(true), false);
        ASSERT_TRUE(window->hide().ok());
        EXPECT_EQ(window->is_visible().value_or(true), false);
    });
}

TYPED_TEST_P(Behaviour, CloseRequestsCanBePrevented) {
    this->run([this](const AppHandle& app) {
        EventLog kept_log;
        EventLog closed_log;
        auto kept = this->open(app, "main", true, kept_log, true);
        auto closed = this->open(app, "second", true, closed_log);
        ASSERT_TRUE(kept.ok() && closed.ok());

        // request_close answers whether the window actually closed: false here, because the
        // handler prevented it.
        EXPECT_EQ(TypeParam::request_close(app, *kept).value_or(true), false);
        EXPECT_TRUE(kept_log.wait_for("close"));
        EXPECT_EQ(kept->is_visible().value_or(false), true);
        EXPECT_TRUE(app.window("main").has_value());

        EXPECT_EQ(TypeParam::request_close(app, *closed).value_or(false), true);
        EXPECT_TRUE(closed_log.wait_for("close"));
        EXPECT_FALSE(app.window("second").has_value());
        // The Window value outlives its window; calls on it fail, naming the label.
        EXPECT_EQ(closed->show().error(), "Window::show failed: window second is closed");
    });
}

TYPED_TEST_P(Behaviour, MinimisingReportsAZeroSizeAndRestoring) {
    this->run([this](const AppHandle& app) {
        EventLog log;
        auto window = this->open(app, "main", true, log);
        ASSERT_TRUE(window.ok());
        ASSERT_TRUE(window->set_focus().ok());
        ASSERT_TRUE(TypeParam::minimize(app, *window).ok());
        // A minimised window reports its size as 0x0.
        EXPECT_TRUE(log.wait_for("resize 0x0"));
        EXPECT_EQ(window->is_minimized().value_or(false), true);
        log.clear();
        ASSERT_TRUE(window->unminimize().ok());
        EXPECT_TRUE(log.wait_for("resize 320x240")) << ::testing::PrintToString(log.all());
        EXPECT_EQ(window->is_minimized().value_or(true), false);
    });
}

TYPED_TEST_P(Behaviour, FocusMovesBetweenWindows) {
    this->run([this](const AppHandle& app) {
        EventLog first_log;
        EventLog second_log;
        auto first = this->open(app, "main", true, first_log);
        auto second = this->open(app, "second", true, second_log);
        ASSERT_TRUE(first.ok() && second.ok());
        ASSERT_TRUE(first->set_focus().ok());
        EXPECT_TRUE(first_log.wait_for("focus on"));
        ASSERT_TRUE(second->set_focus().ok());
        EXPECT_TRUE(second_log.wait_for("focus on"));
        EXPECT_TRUE(first_log.wait_for("focus off"));
        // Focusing a hidden window neither shows it nor fails.
        ASSERT_TRUE(first->hide().ok());
        ASSERT_TRUE(first->set_focus().ok());
        EXPECT_EQ(first->is_visible().value_or(true), false);
    });
}

TYPED_TEST_P(Behaviour, SizesPositionsAndMonitors) {
    this->run([this](const AppHandle& app) {
        EventLog log;
        auto window = this->open(app, "main", true, log);
        ASSERT_TRUE(window.ok());
        auto size = window->outer_size();
        ASSERT_TRUE(size.ok()) << size.error();
        // The outer size is at least the configured 320x240.
        EXPECT_GE(size->width, 320u);
        EXPECT_GE(size->height, 240u);
        auto current = window->current_monitor();
        ASSERT_TRUE(current.ok() && current->has_value());
        const Monitor& m = **current;
        EXPECT_GE(m.scale_factor, 1.0);
        EXPECT_GT(m.rect.size.width, 0u);
        EXPECT_LE(m.work_area.size.width, m.rect.size.width);
        EXPECT_LE(m.work_area.size.height, m.rect.size.height);
        EXPECT_TRUE(window->primary_monitor().ok());
        EXPECT_TRUE(window->set_outer_position(PhysicalPosition{40, 30}).ok());
    });
}

TYPED_TEST_P(Behaviour, PageCallsAreAnsweredOrRefused) {
    this->run([this](const AppHandle& app) {
        EventLog log;
        auto window = this->open(app, "main", false, log);
        ASSERT_TRUE(window.ok());
        // 2 + 40 arrive as unsigned integers and resolve to 42.
        EXPECT_EQ(TypeParam::invoke(app, *window, "add", {{"a", 2}, {"b", 40}}).value_or(nullptr), 42);
        EXPECT_EQ(TypeParam::invoke(app, *window, "slow", Json::object()).value_or(nullptr), "done");
        EXPECT_EQ(TypeParam::invoke(app, *window, "plugin:svc|allowed", Json::object()).value_or(nullptr),
                  (Json{{"service", "allowed"}}));
        const int app_before = this->app_calls.load();
        const int service_before = this->service_calls.load();
        EXPECT_EQ(TypeParam::invoke(app, *window, "add", {{"a", 2}}).error(),
                  "command add: missing required argument b");
        EXPECT_EQ(TypeParam::invoke(app, *window, "add", {{"a", 2}, {"b", "3"}}).error(),
                  "command add: argument b must be a non-negative integer, not a string");
        EXPECT_EQ(TypeParam::invoke(app, *window, "plugin:svc|blocked", Json::object()).error(),
                  "command plugin:svc|blocked is not allowed for window main");
        EXPECT_EQ(TypeParam::invoke(app, *window, "Add", Json::object()).error(), "command Add not found");
        EXPECT_EQ(this->service_calls.load(), service_before);
        // The add missing b, the add with a string b, and "Add" each reach the application
        // handler, while the blocked plugin call stops before any handler runs.
        EXPECT_EQ(this->app_calls.load(), app_before + 3);  // the two mistyped adds and "Add" reached the handler
    });
}

// Every test of the suite must be listed here for an instantiation to run it.
REGISTER_TYPED_TEST_SUITE_P(Behaviour, WindowsAreCreatedHiddenShownHiddenAndFoundByLabel, CloseRequestsCanBePrevented,
                            MinimisingReportsAZeroSizeAndRestoring, FocusMovesBetweenWindows, SizesPositionsAndMonitors,
                            PageCallsAreAnsweredOrRefused);

}  // namespace webshell::testing
