/*
 * Moves work onto a GLib main context from any thread. Each job is boxed on the heap and handed to
 * a one-shot idle source. That source runs the job once, and its destroy notify deletes the box,
 * which also happens when the source is dropped without running. run_and_wait builds on post with
 * a shared flag and condition variable. ThreadDefaultContext pushes the context as the thread
 * default for as long as the object lives.
 */
#include "tray/tray_loop.hpp"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace webshell::tray_detail {
namespace {

using Job = UniqueFunction<void()>;

// Returning G_SOURCE_REMOVE makes the source fire only once; the job itself is freed by free_job.
gboolean run_job(gpointer data) {
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

// True only on the thread that currently holds the context, which is the thread iterating it.
bool on_loop(GMainContext* context) { return g_main_context_is_owner(context) != FALSE; }

void post(GMainContext* context, UniqueFunction<void()> fn) {
    if (on_loop(context)) {
        fn();
        return;
    }
    GSource* source = g_idle_source_new();
    // Raised from the idle priority an idle source starts with, so jobs are not held back behind
    // other sources of default priority.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_job, new Job(std::move(fn)), free_job);
    g_source_attach(source, context);
    // Once attached, the context keeps its own reference, so dropping this one does not cancel the
    // job.
    g_source_unref(source);
}

void post_or_run_if_idle(GMainContext* context, UniqueFunction<void()> fn) {
    // Acquiring succeeds when no other thread owns the context, and also when this thread already
    // does. fn then runs here while this thread holds the context, so nothing iterates it
    // meanwhile.
    if (g_main_context_acquire(context)) {
        fn();
        g_main_context_release(context);
        return;
    }
    post(context, std::move(fn));
}

base::Status run_and_wait(GMainContext* context, UniqueFunction<void()> fn, std::chrono::milliseconds timeout) {
    if (on_loop(context)) {
        fn();
        return {};
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // The state is shared with the job so that it outlives a waiter that timed out. The job may
    // still run after this function has returned.
    auto done = std::make_shared<Done>();
    post(context, [done, fn = std::move(fn)]() mutable {
        fn();
        {
            std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    // The predicate covers spurious wakeups and a job that finished before the wait began. A false
    // result means the timeout passed with done still unset.
    if (!done->cv.wait_for(lock, timeout, [&] { return done->done; })) {
        return base::Error{"the event loop did not answer"};
    }
    return {};
}

ThreadDefaultContext::ThreadDefaultContext(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
}

ThreadDefaultContext::~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }

}  // namespace webshell::tray_detail
