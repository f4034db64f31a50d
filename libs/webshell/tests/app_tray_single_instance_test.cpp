// The tray and the single-instance guard reached through a (headless) application.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "support/glib_loop.hpp"
#include "support/loop_thread.hpp"
#include "webshell/app.hpp"
#include "webshell/single_instance.hpp"
#include "webshell/tray.hpp"

namespace webshell {
namespace {

using testing::LoopThread;
using testing::Mailbox;

App build_headless(Builder builder, std::string identifier = "app.kelvra.webshelltest") {
    builder.backend(Backend::Headless);
    AppConfig config;
    config.identifier = std::move(identifier);
    auto app = builder.build(config);
    EXPECT_TRUE(app.ok()) << app.error();
    return std::move(*app);
}

TEST(AppTray, HeadlessApplicationsGetAMemoryTrayThatDeliversOnTheLoop) {
    App app = build_headless({});
    LoopThread loop(app);
    const AppHandle handle = app.handle();
    Mailbox<bool> on_loop;
    TrayOptions options;
    options.menu = {TrayMenuItem::check("pause", "Pause tracking", false)};
    auto tray = create_tray(handle, options, {.on_menu = [&](const TrayMenuEvent&) { on_loop.post(handle.is_main_thread()); },
                                              .on_icon = {}});
    ASSERT_TRUE(tray.ok()) << tray.error();
    auto memory = std::dynamic_pointer_cast<MemoryTray>(*tray);
    ASSERT_NE(memory, nullptr);
    ASSERT_TRUE(memory->choose("pause").ok());
    EXPECT_EQ(on_loop.take(), true);
    EXPECT_TRUE((*tray)->menu()[0].checked);
}

TEST(AppSingleInstance, LaterLaunchesReachTheRunningApplicationOnItsLoop) {
    // The guard lives in $XDG_RUNTIME_DIR: a private one for this test.
    std::string pattern = (std::filesystem::temp_directory_path() / "webshell-runtime-XXXXXX").string();
    const std::filesystem::path runtime = ::mkdtemp(pattern.data());
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    Mailbox<std::pair<bool, LaunchInfo>> launches;
    Builder builder;
    builder.plugin(single_instance_service([&](const AppHandle& app, LaunchInfo launch) {
        launches.post({app.is_main_thread(), std::move(launch)});
    }));
    {
        App app = build_headless(std::move(builder));
        EXPECT_TRUE(std::filesystem::exists(runtime / "app.kelvra.webshelltest.sock"));
        LoopThread loop(app);

        auto later = SingleInstance::claim({.app_id = "app.kelvra.webshelltest"},
                                           {.args = {"dayglass", "--autostart"}, .cwd = "/home"}, {});
        ASSERT_TRUE(later.ok()) << later.error();
        EXPECT_TRUE(later->handed_over());
        auto got = launches.take();
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->first);
        EXPECT_EQ(got->second.args, (std::vector<std::string>{"dayglass", "--autostart"}));
        EXPECT_EQ(got->second.cwd, "/home");
    }
    // The application has ended: the guard is free again.
    EXPECT_FALSE(std::filesystem::exists(runtime / "app.kelvra.webshelltest.sock"));
    std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace webshell
