// Detached threads with a name of the form "kelvra-<role>" (cut to the 15 bytes the kernel keeps).
#pragma once

#include "base/result.hpp"

#include <pthread.h>

#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kelvra::detail {

// Started, or the system's reason why not (never an exception).
inline base::Status start_detached_thread(std::string name, std::function<void()> body) {
    try {
        std::thread thread([name = std::move(name), body = std::move(body)] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
        });
        thread.detach();
        return {};
    } catch (const std::system_error& error) {
        return base::Error{error.what()};
    }
}

}  // namespace kelvra::detail
