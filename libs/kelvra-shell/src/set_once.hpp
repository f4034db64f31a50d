// A process-wide value written once: the first write wins, later writes are ignored, a read before the
// write sees nothing. Safe from any thread, also while the process ends: the value is never destroyed, so a
// thread still running during static destruction reads it unchanged.
#pragma once

#include "base/no_destroy.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace kelvra {

template <class T>
class SetOnce {
public:
    // Whether this write was the first.
    bool set(T value) {
        std::lock_guard lock(lock_);
        if (*value_) return false;
        *value_ = std::move(value);
        return true;
    }
    std::optional<T> get() const {
        std::lock_guard lock(lock_);
        return *value_;
    }

private:
    mutable std::mutex lock_;  // trivially destructible
    base::NoDestroy<std::optional<T>> value_;
};

}  // namespace kelvra
