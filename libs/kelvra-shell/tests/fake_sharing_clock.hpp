// A sharing clock that moves only when slept on or told to, for the sharing tests.
#pragma once

#include "kelvra/sharing.hpp"

#include <chrono>
#include <functional>
#include <mutex>

namespace kelvra::testing {

class FakeSharingClock final : public SharingClock {
public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(lock_);
        return now_;
    }
    std::chrono::nanoseconds since_epoch() override {
        std::lock_guard lock(lock_);
        return wall_;
    }
    // Advances both clocks, then runs the test's hook (which may change what the code under test sees).
    void sleep(std::chrono::milliseconds duration) override {
        advance(duration);
        if (on_sleep) on_sleep();
    }
    void advance(std::chrono::milliseconds duration) {
        std::lock_guard lock(lock_);
        now_ += duration;
        wall_ += duration;
    }
    // Sets the nanoseconds within the current wall-clock second (they choose the jitter).
    void set_wall_nanos(std::int64_t nanos) {
        std::lock_guard lock(lock_);
        wall_ = std::chrono::seconds(1'800'000'000) + std::chrono::nanoseconds(nanos);
    }
    std::chrono::milliseconds elapsed() {
        std::lock_guard lock(lock_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
    }

    std::function<void()> on_sleep;

private:
    std::mutex lock_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    std::chrono::steady_clock::time_point now_ = start_;
    std::chrono::nanoseconds wall_ = std::chrono::seconds(1'800'000'000);
};

}  // namespace kelvra::testing
