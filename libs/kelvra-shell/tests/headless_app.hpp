// A headless application whose event loop runs on a thread of its own for the length of a test.
#pragma once

#include "webshell/app.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace kelvra::testing {

class HeadlessApp {
public:
    HeadlessApp() {
        webshell::Builder builder;
        builder.backend(webshell::Backend::Headless);
        auto built = builder.build(webshell::AppConfig{});
        if (!built.ok()) ADD_FAILURE() << built.error();
        app_.emplace(std::move(*built));
        handle_.emplace(app_->handle());
    }
    ~HeadlessApp() { stop(); }
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    const webshell::AppHandle& handle() const { return *handle_; }

    // Starts the event loop (needed by window operations).
    void run() {
        loop_ = std::thread([this] { app_->run(); });
    }
    void stop() {
        if (!loop_.joinable()) return;
        handle_->exit(0);
        loop_.join();
    }

private:
    std::optional<webshell::App> app_;
    std::optional<webshell::AppHandle> handle_;
    std::thread loop_;
};

}  // namespace kelvra::testing
