// Reaching the tray's event loop (a GLib main context) from any thread.
#pragma once

#include <chrono>

#include "base/result.hpp"
#include "webshell/unique_function.hpp"

extern "C" {
typedef struct _GMainContext GMainContext;
}

namespace webshell::tray_detail {

// Whether the calling thread is the one iterating the context.
bool on_loop(GMainContext* context);

// Runs fn on the loop: at once when called there, else queued behind earlier posts. Never waits.
void post(GMainContext* context, UniqueFunction<void()> fn);

// Like post, but when no thread is iterating the context (the loop has ended) fn runs at once on the calling
// thread. For taking things down, which must happen even after the loop's last turn.
void post_or_run_if_idle(GMainContext* context, UniqueFunction<void()> fn);

// Runs fn on the loop and waits until it has run, at most `timeout` (then an error; fn may still run later,
// so it must own everything it touches).
base::Status run_and_wait(GMainContext* context, UniqueFunction<void()> fn, std::chrono::milliseconds timeout);

// Makes `context` the calling thread's default while it lives, so that GIO objects made meanwhile deliver
// their callbacks on it.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(GMainContext* context);
    ~ThreadDefaultContext();
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

private:
    GMainContext* context_;
};

}  // namespace webshell::tray_detail
