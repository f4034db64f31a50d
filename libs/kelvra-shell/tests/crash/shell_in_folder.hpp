// A headless application whose shell state keeps its files in a temporary folder, on the fake platform.
#pragma once

#include "kelvra/platform_access.hpp"
#include "kelvra/shell.hpp"
#include "temp_folder.hpp"

#include "platform/testing/fake_system.hpp"
#include "webshell/app.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kelvra::testing {

class ShellInFolder {
public:
    // Builds a headless app, registers a ShellPlatform over the shared fake system, then registers
    // the Shell with its settings and consent files inside the temporary folder.
    ShellInFolder() {
        webshell::Builder builder;
        builder.backend(webshell::Backend::Headless);
        auto built = builder.build(webshell::AppConfig{});
        if (!built.ok()) ADD_FAILURE() << built.error();
        app_.emplace(std::move(*built));
        handle().manage<ShellPlatform>(ShellPlatform{system_});
        handle().manage<Shell>(dir_.path(), SettingsLoad{dir_ / "settings.json", {}, std::nullopt},
                               ConsentLoad{dir_ / "consent.json", std::nullopt, std::nullopt});
    }

    webshell::AppHandle handle() const { return app_->handle(); }
    Shell& shell() const { return handle().state<Shell>(); }
    platform::testing::FakeSystem& system() const { return *system_; }
    const TempFolder& dir() const { return dir_; }
    // Reads the whole app.log from the temporary folder.
    std::string log() const { return read_bytes(dir_ / "app.log"); }

private:
    // Declared first, so it exists before the constructor body uses it and is destroyed only after
    // the app.
    TempFolder dir_;
    // The same object is handed to ShellPlatform in the constructor, so tests script the fake
    // through system().
    std::shared_ptr<platform::testing::FakeSystem> system_ = std::make_shared<platform::testing::FakeSystem>();
    std::optional<webshell::App> app_;
};

}  // namespace kelvra::testing
