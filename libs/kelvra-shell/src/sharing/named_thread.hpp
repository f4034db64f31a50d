// Detached threads with a name of the form "kelvra-<role>".
#pragma once

#include "base/thread_name.hpp"

#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kelvra::detail {

// Whether the thread could be started.
inline bool start_detached_thread(std::string name, std::function<void()> body) {
    try {
        std::thread thread([name = std::move(name), body = std::move(body)] {
            base::set_thread_name(name);
            body();
        });
        thread.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace kelvra::detail
