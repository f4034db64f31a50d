// The async runtime: a pool of at most `workers` threads that runs spawned jobs in order of arrival. Workers are
// started when a job finds none idle, so the pool grows with the work that actually overlaps; idle workers
// sleep on a condition variable.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "webshell/unique_function.hpp"

namespace webshell::detail {

class Runtime {
public:
    explicit Runtime(unsigned workers);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues a job; fails (and drops the job) once the runtime has stopped.
    base::Status spawn(UniqueFunction<void()> job);
    // Stops taking jobs, lets the workers finish their current jobs, drops the queued ones and joins.
    // Called from a worker it leaves that worker to end on its own.
    void stop();

    static bool on_worker_thread();
    static unsigned default_workers();

private:
    void work();

    const unsigned size_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<UniqueFunction<void()>> queue_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;  // workers waiting for a job
    bool stopping_ = false;
};

}  // namespace webshell::detail
