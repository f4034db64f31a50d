// The async runtime's worker pool.
#include "runtime.hpp"

#include <pthread.h>

#include <algorithm>

namespace webshell::detail {

namespace {
// Set once by each pool thread on entry, so on_worker_thread is true only on threads running
// work().
thread_local bool tls_worker = false;
}

// A request for zero workers still gets one.
Runtime::Runtime(unsigned workers) : size_(std::max(1u, workers)) {}

Runtime::~Runtime() { stop(); }

// hardware_concurrency may return 0 when it is unknown; the clamp then gives 2. A 16-core machine
// gives 8.
unsigned Runtime::default_workers() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

bool Runtime::on_worker_thread() { return tls_worker; }

base::Status Runtime::spawn(UniqueFunction<void()> job) {
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            return base::Error{"the async runtime has stopped"};  // the job is dropped here, unlocked
        }
        queue_.push_back(std::move(job));
        // A worker is started only when every one is busy: a program that runs one command at a time keeps
        // one worker.
        if (queue_.size() > idle_ && workers_.size() < size_) {
            workers_.emplace_back([this] { work(); });
            pthread_setname_np(workers_.back().native_handle(), "webshell-async");
        }
    }
    wake_.notify_one();
    return {};
}

void Runtime::work() {
    tls_worker = true;
    for (;;) {
        UniqueFunction<void()> job;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            // idle_ counts workers blocked here, which lets spawn tell whether a sleeping worker
            // will pick the new job up or a new thread is needed.
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            // stopping_ is tested before the queue, so after stop no queued job starts, even if
            // one is still waiting.
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

void Runtime::stop() {
    std::deque<UniqueFunction<void()>> dropped;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        workers.swap(workers_);
    }
    wake_.notify_all();
    // The dropped jobs are destroyed outside the lock, so destructors that call back into spawn or
    // stop cannot deadlock on mutex_.
    dropped.clear();
    for (auto& t : workers) {
        // When stop runs on a worker (for example from a job), joining that thread would join
        // itself, so it is detached and returns through the stopping_ check.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

}  // namespace webshell::detail
