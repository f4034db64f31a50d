// Detached threads with a name of the form "kelvra-<role>".
#pragma once

#include "base/result.hpp"
#include "base/thread_name.hpp"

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
            base::set_thread_name(name);
            body();
        });
        thread.detach();
        return {};
    } catch (const std::system_error& error) {
        return base::Error{error.what()};
    }
}

}  // namespace kelvra::detail
