// Task<T>: the result of a job spawned on the application's async runtime (AppHandle::spawn).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace webshell {

namespace detail {

// Why the calling thread must not wait for a task, or nullopt when it may: waiting on the event-loop thread
// would stall every window, and waiting on a runtime worker can use up the pool.
std::optional<std::string> wait_refusal(const char* operation);

template <class T>
struct TaskState {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<base::Result<T>> result;
    bool taken = false;

    void finish(base::Result<T> r) {
        {
            std::lock_guard lock(mutex);
            if (result || taken) return;
            result.emplace(std::move(r));
        }
        done_cv.notify_all();
    }
};

}  // namespace detail

template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool valid() const noexcept { return state_ != nullptr; }

    bool ready() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    // Waits for the job and takes its result (the block_on of the runtime). Refused on the event-loop thread
    // and on the runtime's own workers. A job that threw fails with "task failed: <what>"; a job that never ran
    // because the runtime stopped fails with "the async runtime has stopped". The result is taken once.
    base::Result<T> wait() {
        if (auto refusal = detail::wait_refusal("Task::wait")) return base::Error{*refusal};
        return take(std::nullopt);
    }

    // As wait(), giving up with "task timed out" after `timeout` (the job goes on running).
    base::Result<T> wait_for(std::chrono::milliseconds timeout) {
        if (auto refusal = detail::wait_refusal("Task::wait_for")) return base::Error{*refusal};
        return take(timeout);
    }

private:
    base::Result<T> take(std::optional<std::chrono::milliseconds> timeout) {
        if (!state_) return base::Error{"task has no job"};
        std::unique_lock lock(state_->mutex);
        if (state_->taken) return base::Error{"task result already taken"};
        auto done = [&] { return state_->result.has_value(); };
        if (timeout) {
            if (!state_->done_cv.wait_for(lock, *timeout, done)) return base::Error{"task timed out"};
        } else {
            state_->done_cv.wait(lock, done);
        }
        state_->taken = true;
        base::Result<T> out = std::move(*state_->result);
        state_->result.reset();
        return out;
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace webshell
