// Test helpers for services that deliver on a GLib main context: a loop running on a thread of its own, and a
// mailbox the test waits on (with a timeout, never a sleep).
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "support/waits.hpp"

namespace webshell::testing {

// A GMainContext iterated by its own thread (pushed there as the thread-default context) until destroyed.
class GlibLoopThread {
public:
    GlibLoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<void> running;
        auto started = running.get_future();
        thread_ = std::thread([this, &running] {
            g_main_context_push_thread_default(context_);
            GSource* idle = g_idle_source_new();
            g_source_set_callback(
                idle, [](gpointer p) { static_cast<std::promise<void>*>(p)->set_value(); return G_SOURCE_REMOVE; },
                &running, nullptr);
            g_source_attach(idle, context_);
            g_source_unref(idle);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        started.wait();
    }
    ~GlibLoopThread() {
        g_main_loop_quit(loop_);
        thread_.join();
        // Let whatever was released at the end tidy up on the context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    GlibLoopThread(const GlibLoopThread&) = delete;
    GlibLoopThread& operator=(const GlibLoopThread&) = delete;

    GMainContext* context() const { return context_; }
    std::thread::id thread_id() const { return thread_.get_id(); }

    // Runs fn on the loop thread and waits for it. A loop that does not run it in time is stuck for good, so
    // the test process ends with the reason rather than hang.
    void run(std::function<void()> fn) {
        std::packaged_task<void()> task(std::move(fn));
        auto done = task.get_future();
        g_main_context_invoke(
            context_, [](gpointer p) { (*static_cast<std::packaged_task<void()>*>(p))(); return G_SOURCE_REMOVE; },
            &task);
        if (const auto ran = dayglass::testing::wait_ready(done, "a job on the GLib loop thread"); !ran) {
            dayglass::testing::end_test_process(ran.message());
        }
        done.get();
    }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

// Values posted from any thread, taken by the test with a timeout.
template <class T>
class Mailbox {
public:
    void post(T value) {
        {
            std::lock_guard lock(mutex_);
            values_.push_back(std::move(value));
        }
        changed_.notify_all();
    }
    std::optional<T> take(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return !values_.empty(); })) return std::nullopt;
        T value = std::move(values_.front());
        values_.pop_front();
        return value;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return values_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> values_;
};

}  // namespace webshell::testing
