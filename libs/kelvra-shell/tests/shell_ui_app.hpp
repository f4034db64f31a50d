// A headless application with the shell's state, its commands and a scripted platform, its event loop on a
// thread of its own, for the window, tray and command tests.
#pragma once

#include "kelvra/commands.hpp"
#include "kelvra/consent.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/ui_worker.hpp"
#include "platform/testing/fake_system.hpp"
#include "temp_folder.hpp"
#include "webshell/app.hpp"
#include "webshell/headless.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

inline constexpr const char* kShellCommands[] = {
    "info",          "quit",          "ready",         "track",          "decline",        "open_url",
    "uninstall",     "get_setting",   "set_setting",   "hide_window",    "set_language",   "set_autostart",
    "web_analytics", "revoke_consent", "accept_consent", "open_installed_apps"};

// The label of a page window that the tests call commands from when the main window is not wanted.
inline constexpr std::string_view kPageWindow = "page";

// Sets an environment variable for the length of a scope and puts back what was there.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~EnvironmentVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct ShellUiOptions {
    std::optional<ConsentRecord> consent = {};
    bool started_by_autostart = false;
    std::vector<TrayItem> tray_items = {};
    SettingsMap settings = {};
};

inline ConsentRecord valid_consent() { return ConsentRecord{CONSENT_VERSION, 1'700'000'000, "terms", "en"}; }

class ShellUiApp {
public:
    explicit ShellUiApp(ShellUiOptions options = {}) : system_(std::make_shared<platform::testing::FakeSystem>()) {
        system_->fake_folders().set(platform::testing::FakeFolders::under(dir_.path()));
        webshell::AppConfig config;
        config.identifier = "app.kelvra.dayglass";
        config.product_name = "Dayglass";
        config.version = "0.3.1";
        for (const char* label : {"main", "page"}) {
            webshell::Capability capability{label, {}};
            for (const char* command : kShellCommands) capability.commands.push_back(std::string("plugin:kelvra|") + command);
            config.access.capabilities.push_back(std::move(capability));
        }
        webshell::Builder builder;
        builder.backend(webshell::Backend::Headless);
        builder.plugin(webshell::Service{"kelvra", shell_command_handler(), {}, {}, {}});
        auto built = builder.build(std::move(config));
        if (!built.ok()) throw std::runtime_error(built.error());
        app_.emplace(std::move(*built));
        handle_.emplace(app_->handle());

        const std::filesystem::path data = dir_.path();
        handle_->manage<ShellPlatform>(ShellPlatform{system_});
        handle_->manage<Shell>(data, SettingsLoad{data / "settings.json", std::move(options.settings), std::nullopt},
                               ConsentLoad{data / "consent.json", options.consent, std::nullopt});
        Shell& s = shell();
        s.slug = "dayglass";
        s.display_name = "Dayglass";
        s.window = WindowGroup{420, 620, 360, 480, true};
        s.started_by_autostart = options.started_by_autostart;
        s.pending_tray_items.set(std::move(options.tray_items));

        loop_ended_ = loop_end_.get_future().share();
        loop_ = std::thread([this] {
            exit_code_ = app_->run();
            loop_end_.set_value();
        });
    }
    ~ShellUiApp() { stop(); }
    ShellUiApp(const ShellUiApp&) = delete;
    ShellUiApp& operator=(const ShellUiApp&) = delete;

    const webshell::AppHandle& handle() const { return *handle_; }
    Shell& shell() const { return handle_->state<Shell>(); }
    webshell::HeadlessDriver& driver() const { return *webshell::HeadlessDriver::of(*handle_); }
    platform::testing::FakeSystem& system() const { return *system_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Calls a shell command from `window` and waits for its answer.
    webshell::Answer call(std::string_view command, webshell::Json args = webshell::Json::object(),
                          std::string_view window = kPageWindow) {
        auto answer = driver().invoke(window, std::string("plugin:kelvra|") + std::string(command), std::move(args));
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            return base::Error{"no answer to " + std::string(command)};
        }
        return answer.get();
    }

    // The same call, answered with the exact text the page's pending call is settled with.
    std::string call_text(std::string_view command, webshell::Json args = webshell::Json::object()) {
        auto answer =
            driver().invoke_text(kPageWindow, std::string("plugin:kelvra|") + std::string(command), std::move(args));
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
        return answer.get();
    }

    // Opens the page window that commands are called from.
    void open_page() {
        webshell::WindowConfig config;
        config.label = std::string(kPageWindow);
        config.visible = false;
        auto made = handle_->create_window(std::move(config));
        ASSERT_TRUE(made.ok()) << made.error();
    }

    // Runs fn on the event loop, as the run-event and tray handlers run, and waits for it.
    template <class F>
    void on_loop(F fn) const {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        auto posted = handle_->run_on_main_thread([fn = std::move(fn), done]() mutable {
            fn();
            done->set_value();
        });
        ASSERT_TRUE(posted.ok()) << posted.error();
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    // Waits until everything handed to the event loop so far has been handled: events emitted before this
    // call are then recorded by the driver.
    void settle() const {
        on_loop([] {});
    }

    // Waits until every job queued on the UI worker so far has run.
    void drain_ui_worker() const {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        queue_ui_job(*handle_, [done] { done->set_value(); });
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    // Waits (bounded) until `condition` holds; gives whether it did.
    template <class F>
    static bool eventually(F condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Waits until the main window exists and its creation thread has finished with the log line.
    bool main_window_built() const {
        return eventually([this] {
            return driver().window_state("main").has_value() && !shell().window_creating &&
                   app_log_text().find(" main window created\n") != std::string::npos;
        });
    }

    std::string app_log_text() const { return read_bytes(dir_ / "app.log"); }

    // Ends the event loop; gives what run() returned.
    int stop() {
        if (loop_.joinable()) {
            handle_->exit(0);
            loop_.join();
        }
        return exit_code_;
    }
    // Waits for an exit that the application asked for itself.
    bool exited_by_itself() const {
        return loop_ended_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

private:
    TempFolder dir_;
    std::shared_ptr<platform::testing::FakeSystem> system_;
    std::optional<webshell::App> app_;
    std::optional<webshell::AppHandle> handle_;
    std::promise<void> loop_end_;
    std::shared_future<void> loop_ended_;
    std::thread loop_;
    int exit_code_ = -1;
};

}  // namespace kelvra::testing
