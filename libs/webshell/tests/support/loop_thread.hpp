// Runs a headless application's event loop on a thread of its own for the length of a test.
#pragma once

#include <thread>
#include <utility>

#include "webshell/app.hpp"

namespace webshell::testing {

class LoopThread {
public:
    explicit LoopThread(App& app, RunEventHandler on_event = {})
        : handle_(app.handle()),
          thread_([&app, this, h = std::move(on_event)]() mutable { code_ = app.run(std::move(h)); }) {}
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    ~LoopThread() { stop(0); }

    // Asks the application to exit with `code` and waits for the loop; returns what run() returned.
    int stop(int code) {
        if (thread_.joinable()) {
            handle_.exit(code);
            thread_.join();
        }
        return code_;
    }

private:
    AppHandle handle_;
    int code_ = -1;
    std::thread thread_;
};

}  // namespace webshell::testing
