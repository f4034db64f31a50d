// The tray and the single-instance guard reached through a (headless) application.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/glib_loop.hpp"
#include "support/loop_thread.hpp"
#include "webshell/app.hpp"
#include "webshell/event_loop.hpp"
#include "webshell/single_instance.hpp"
#include "webshell/tray.hpp"

namespace webshell {
namespace {

using namespace std::chrono_literals;
using testing::LoopThread;
using testing::Mailbox;

// Forces the headless backend over whatever the builder already held. A failed build is recorded
// as a non-fatal expectation carrying the error text, so the calling test reports why.
App build_headless(Builder builder, std::string identifier = "app.kelvra.webshelltest") {
    builder.backend(Backend::Headless);
    AppConfig config;
    config.identifier = std::move(identifier);
    auto app = builder.build(config);
    EXPECT_TRUE(app.ok()) << app.error();
    return std::move(*app);
}

// The menu callback posts whether it ran on the application's main thread. choose() is called from
// the test body, so a true answer shows that the event was handed over to the loop.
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
    // A null cast means the headless backend made some other kind of tray than the in-memory one.
    auto memory = std::dynamic_pointer_cast<MemoryTray>(*tray);
    ASSERT_NE(memory, nullptr);
    ASSERT_TRUE(memory->choose("pause").ok());
    EXPECT_EQ(on_loop.take(), true);
    // The item was created unchecked, so choosing it once leaves it checked.
    EXPECT_TRUE((*tray)->menu()[0].checked);
}

// The guard lives in $XDG_RUNTIME_DIR: a private one for each test.
class AppSingleInstance : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place, which is why it is given the string's writable buffer.
    // setenv overwrites any inherited value, so the guard's socket lands in this folder and not in
    // the session's.
    AppSingleInstance() {
        std::string pattern = (std::filesystem::temp_directory_path() / "webshell-runtime-XXXXXX").string();
        runtime_ = ::mkdtemp(pattern.data());
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    // Removes the socket along with the folder after each test.
    ~AppSingleInstance() override { std::filesystem::remove_all(runtime_); }

    // Every claim uses the same app id, so all of them contend for one socket. The 300 ms timeout
    // bounds how long a later claim waits for a running instance to answer.
    static base::Result<SingleInstance> claim(const LaunchInfo& launch) {
        return SingleInstance::claim({.app_id = "app.kelvra.webshelltest", .handover_timeout = 300ms}, launch);
    }
    // The application with the guard claimed before it is built, as a product's start does.
    static App build_guarded(AppSecondLaunchHandler on_second_launch) {
        // Claimed before the build so that this process is the Instance. The guard is then moved
        // into the plugin, which owns it from there on.
        auto guard = claim({.args = {"first"}, .cwd = "/"});
        EXPECT_TRUE(guard.ok()) << guard.error();
        EXPECT_EQ(guard->outcome(), SingleInstance::Outcome::Instance);
        Builder builder;
        builder.plugin(single_instance_service(std::move(*guard), std::move(on_second_launch)));
        return build_headless(std::move(builder));
    }

    std::filesystem::path runtime_;
};

TEST_F(AppSingleInstance, LaterLaunchesReachTheRunningApplicationOnItsLoop) {
    Mailbox<std::pair<bool, LaunchInfo>> launches;
    {
        App app = build_guarded([&](const AppHandle& app, LaunchInfo launch) {
            launches.post({app.is_main_thread(), std::move(launch)});
        });
        // The socket is named after the app id and sits in the runtime folder while the guard is
        // held.
        EXPECT_TRUE(std::filesystem::exists(runtime_ / "app.kelvra.webshelltest.sock"));
        LoopThread loop(app);

        // A claim made while the application runs is handed over instead of becoming a second
        // Instance.
        auto later = claim({.args = {"dayglass", "--autostart"}, .cwd = "/home"});
        ASSERT_TRUE(later.ok()) << later.error();
        EXPECT_TRUE(later->handed_over());
        // take() waits for the handler's post. first is true only if the handler ran on the main
        // thread.
        auto got = launches.take();
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->first);
        EXPECT_EQ(got->second.args, (std::vector<std::string>{"dayglass", "--autostart"}));
        EXPECT_EQ(got->second.cwd, "/home");
    }
    // The application has ended: the guard is free again.
    EXPECT_FALSE(std::filesystem::exists(runtime_ / "app.kelvra.webshelltest.sock"));
    // Destroying the application removed the socket, so a fresh claim wins the guard outright.
    auto next = claim({.args = {"next"}, .cwd = "/"});
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next->outcome(), SingleInstance::Outcome::Instance);
}

// From its Exit on, the application takes no later launch, even when its loop still turns there: a launch it
// took would be lost with it. The launch waits instead, and starts once the application has gone.
TEST_F(AppSingleInstance, AnApplicationThatIsEndingTakesNoLaterLaunch) {
    // Any launch that reaches this handler fails the test.
    App app = build_guarded(
        [](const AppHandle&, LaunchInfo) { ADD_FAILURE() << "a launch reached an ending application"; });
    Mailbox<SingleInstance::Outcome> during_exit;
    {
        // The Exit callback blocks the loop until the claiming thread finishes. Meanwhile it keeps
        // iterating the main context, so the loop still turns while the claim is tried.
        LoopThread loop(app, [&](const AppHandle& handle, const RunEvent& event) {
            if (event.kind != RunEvent::Kind::Exit) return;
            std::atomic<bool> done{false};
            std::thread later([&] {
                auto claimed = claim({.args = {"during exit"}, .cwd = "/"});
                if (claimed) during_exit.post(claimed->outcome());
                done = true;
                // Wakes the blocking g_main_context_iteration so the while condition sees done.
                g_main_context_wakeup(main_context(handle));
            });
            while (!done) g_main_context_iteration(main_context(handle), TRUE);
            later.join();
        });
    }
    // The ending application does not answer within the 300 ms handover timeout, so the claim
    // reports NotAnswering.
    EXPECT_EQ(during_exit.take(), SingleInstance::Outcome::NotAnswering);
}
}  // namespace
}  // namespace webshell
