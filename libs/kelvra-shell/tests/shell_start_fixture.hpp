// A whole shell started the way the application starts it (early start, build, event loop on a thread of its
// own) on the headless backend, over platform fakes and a temporary XDG tree.
#pragma once

#include "kelvra/early_start.hpp"
#include "kelvra/shell.hpp"
#include "platform/testing/fake_system.hpp"
#include "temp_folder.hpp"

#include "webshell/headless.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

class ShellStart : public ::testing::Test {
protected:
    ShellStart() {
        auto values = platform::testing::FakeFolders::under(root_.path());
        system_->fake_folders().set(values);
        std::filesystem::create_directories(*values.user_autostart);
        std::filesystem::create_directories(values.machine_autostart);
        std::filesystem::create_directories(values.runtime);
        std::filesystem::create_directories(data_dir());
        system_->fake_processes().set_self(4242, "/opt/dayglass/dayglass");
    }
    ~ShellStart() override { stop(); }

    // Early start and build: the shell's setup has run when this returns.
    void start(std::vector<std::string> args) {
        ShellConfig config;
        config.tray_items = {TrayItem{TrayItem::Check{"pause", "app.tray.pause", false}}};
        config.window = WindowGroup{420, 620, 360, 480, true};
        config.slug = "dayglass";
        config.display_name = "Dayglass";
        configure(config);
        // The single-instance guard in a runtime folder of its own, so that the guards of tests running at once
        // never meet.
        StartContext context{std::move(args), system_, webshell::Backend::Headless, false,
                             system_->folders().runtime()};
        webshell::Builder builder = early_start(config, std::move(context));
        webshell::AppConfig app_config;
        app_config.identifier = "test.kelvra." + root_.path().filename().string();
        app_config.product_name = "Dayglass";
        app_config.version = "1.2.3";
        base::Result<webshell::App> built = builder.build(std::move(app_config));
        ASSERT_TRUE(built.ok()) << built.error();
        app_.emplace(std::move(*built));
    }
    // A fixture's own changes to the application's configuration.
    virtual void configure(ShellConfig&) {}
    // Runs the event loop until the test ends; Ready arrives first.
    void run() {
        loop_ = std::thread([this] { app_->run(); });
    }
    void stop() {
        if (!loop_.joinable()) return;
        handle().exit(0);
        loop_.join();
    }

    webshell::AppHandle handle() const { return app_->handle(); }
    webshell::HeadlessDriver& driver() const { return *webshell::HeadlessDriver::of(handle()); }
    Shell& shell() const { return handle().state<Shell>(); }
    std::filesystem::path data_dir() const { return root_ / "config" / "app.kelvra.dayglass"; }
    std::filesystem::path user_entry() const { return root_ / "config" / "autostart" / "Dayglass.desktop"; }

    // app.log's messages, without their time stamps.
    std::vector<std::string> log() const {
        std::istringstream in(read_bytes(data_dir() / "app.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
    // Waits until app.log holds the message.
    bool wait_for_log(const std::string& message) const {
        return wait_until([&] {
            for (const std::string& line : log()) {
                if (line == message) return true;
            }
            return false;
        });
    }
    template <class F>
    static bool wait_until(F condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    TempFolder root_;
    std::shared_ptr<platform::testing::FakeSystem> system_ = std::make_shared<platform::testing::FakeSystem>();
    std::optional<webshell::App> app_;
    std::thread loop_;
};

}  // namespace kelvra::testing
