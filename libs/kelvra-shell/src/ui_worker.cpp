#include "kelvra/ui_worker.hpp"

#include "kelvra/thread_name.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelvra {

namespace {

// Unbounded first-in-first-out channel of jobs. Its sending end lives for the whole process, so the worker
// never sees it closed.
class JobChannel {
public:
    void send(UiJob job) {
        {
            std::lock_guard lock(lock_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    UiJob receive() {
        std::unique_lock lock(lock_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        UiJob job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<UiJob> jobs_;
};

void worker_loop(JobChannel* channel) {
    for (;;) {
        UiJob job = channel->receive();
        if (job) job();
    }
}

JobChannel& ui_channel() {
    // Never destroyed: the worker may still be waiting on it while the process ends.
    static JobChannel* const channel = [] {
        auto* created = new JobChannel;  // NOLINT(cppcoreguidelines-owning-memory)
        try {
            std::thread worker([created] {
                set_thread_name("kelvra-ui");
                worker_loop(created);
            });
            worker.detach();
        } catch (const std::system_error&) {
            // Without a worker the jobs queue up and never run; the application goes on.
        }
        return created;
    }();
    return *channel;
}

}  // namespace

void queue_ui_job(const webshell::AppHandle& /*app*/, UiJob job) { ui_channel().send(std::move(job)); }

}  // namespace kelvra
