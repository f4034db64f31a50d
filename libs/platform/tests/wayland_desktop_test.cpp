// The Wayland desktop against a real wlroots compositor: sway on its headless backend, with Wayland
// applications of our own. sway refuses to run as root, so a test run as root runs it as "nobody".
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"
#include "test_processes.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::ForegroundSourceKind;
using platform::testing::Child;
using platform::testing::eventually;

constexpr unsigned kNobody = 65534;
constexpr const char* kWriter = "org.dayglass.TestWriter";
constexpr const char* kViewer = "org.dayglass.TestViewer";

// Each test gets its own sway with a private runtime folder. SetUp waits until both its Wayland
// socket and its IPC socket exist, then points WAYLAND_DISPLAY at that socket in this process.
class WaylandDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid keeps concurrent test processes apart, and a folder left by an earlier run with
        // the same pid is removed first.
        runtime_ = fs::path(::testing::TempDir()) / ("dayglass-sway-" + std::to_string(getpid()));
        fs::remove_all(runtime_);
        fs::create_directories(runtime_);
        // Only the owner may enter the folder. As root it is then handed to the unprivileged
        // account, so that sway, running as that account, can create its sockets there.
        fs::permissions(runtime_, fs::perms::owner_all);
        const bool root = getuid() == 0;
        if (root) {
            ASSERT_EQ(chown(runtime_.c_str(), kNobody, kNobody), 0);
        }
        std::vector<std::string> argv;
        if (root) {
            // setpriv sets the real and effective ids and drops supplementary groups before
            // running sway.
            argv = {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                    "--clear-groups"};
        }
        // An empty configuration file keeps sway's defaults.
        argv.insert(argv.end(), {"sway", "-c", "/dev/null"});
        const char* path = std::getenv("PATH");
        // A headless backend, the pixman software renderer and no libinput devices let sway run
        // without a GPU or a seat.
        sway_ = std::make_unique<Child>(
            argv, std::vector<std::string>{"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
                                           "HOME=" + runtime_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                                           "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                                           "WLR_LIBINPUT_NO_DEVICES=1"});
        ASSERT_TRUE(sway_->started());
        // An unreadable folder leaves `ec` set and the loop empty, so that attempt simply finds
        // nothing and is retried. The ".lock" file next to the socket is skipped.
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(runtime_, ec)) {
                const std::string name = entry.path().filename();
                if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket_ = entry.path();
                if (name.starts_with("sway-ipc.")) ipc_ = entry.path();
            }
            return !socket_.empty() && !ipc_.empty();
        })) << "sway did not start";

        // socket_ is an absolute path, a form WAYLAND_DISPLAY accepts.
        setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
        unsetenv("XDG_SESSION_TYPE");
        // Both bus addresses name paths that do not exist, so the code under test cannot reach a
        // real session or system bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus", 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus", 1);
    }

    // Clients are ended before the compositor they are connected to, and errors while removing the
    // folder are ignored.
    void TearDown() override {
        clients_.clear();
        sway_.reset();
        std::error_code ec;
        fs::remove_all(runtime_, ec);
    }

    void start_client(const char* app_id, bool fullscreen = false) {
        std::vector<std::string> argv{WAYLAND_TEST_CLIENT, app_id};
        if (fullscreen) argv.emplace_back("--fullscreen");
        std::vector<std::string> env{"WAYLAND_DISPLAY=" + socket_.string()};
        clients_.push_back(std::make_unique<Child>(argv, env));
        ASSERT_TRUE(clients_.back()->started());
    }

    void focus(const char* app_id) {
        // swaymsg selects the window by app_id through this sway's IPC socket. `timeout` bounds a
        // hang at 60 s, and any nonzero exit fails the assertion.
        const std::string command = "timeout 60 swaymsg -s '" + ipc_.string() + "' '[app_id=\"" + app_id +
                                    "\"] focus' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0)
            << "sway did not focus " << app_id << ", or did not answer within 60 s";
    }

    // Gives an empty string when nothing is in front, so comparisons need no optional check.
    static std::string front_app(platform::Desktop& desktop) {
        const auto front = desktop.foreground_window();
        return front ? front->app_id : std::string();
    }

    fs::path runtime_, socket_, ipc_;
    std::unique_ptr<Child> sway_;
    std::vector<std::unique_ptr<Child>> clients_;
};

TEST_F(WaylandDesktop, FollowsTheActivatedToplevelItsFullScreenStateAndIdleTime) {
    auto desktop = platform::make_linux_desktop();
    // The desktop is expected to report the wlroots source with no further detail.
    EXPECT_EQ(desktop->foreground_source(), (platform::ForegroundSourceInfo{ForegroundSourceKind::wlroots, {}}));
    EXPECT_EQ(platform::source_log_line(desktop->foreground_source()), "desktop: foreground source wlroots");
    EXPECT_EQ(desktop->foreground_window(), std::nullopt);

    // A new window takes the front; the compositor names its application, not its process.
    start_client(kWriter);
    ASSERT_TRUE(eventually([&] { return front_app(*desktop) == kWriter; }));
    const auto writer = *desktop->foreground_window();
    EXPECT_NE(writer.id, 0U);
    // The expected pid is 0 and the window's process id is 0, since only the app_id is known for
    // the window.
    EXPECT_EQ(writer.pid, 0U);
    EXPECT_EQ(desktop->window_process_id(writer.id), 0U);
    EXPECT_EQ(desktop->window_class(writer.id), kWriter);
    EXPECT_FALSE(desktop->notification_busy());
    EXPECT_EQ(desktop->window_rect(writer.id), std::nullopt);  // its geometry is not told
    // An id that matches no window gives no class.
    EXPECT_EQ(desktop->window_class(writer.id + 1000), std::nullopt);

    // A full-screen window covers its output, also before the compositor has told which output that is.
    start_client(kViewer, true);
    // A full-screen window in front is expected to make notification_busy() true.
    ASSERT_TRUE(eventually([&] { return front_app(*desktop) == kViewer && desktop->notification_busy(); }));
    const auto viewer = *desktop->foreground_window();
    EXPECT_NE(viewer.id, writer.id);
    const auto covers = [&] {
        const auto rect = desktop->window_rect(viewer.id);
        const auto monitor = desktop->nearest_monitor(viewer.id);
        return rect && monitor && *rect == monitor->full;
    };
    // Checked once right away, when the output's size may still be unknown, then again after the
    // monitor has a non-empty area.
    EXPECT_TRUE(covers());
    ASSERT_TRUE(eventually([&] {
        const auto monitor = desktop->nearest_monitor(viewer.id);
        return monitor && monitor->full.right > monitor->full.left && monitor->full.bottom > monitor->full.top;
    }));
    EXPECT_TRUE(covers());

    // Closing it gives the front back to the other window.
    clients_.back()->end();
    ASSERT_TRUE(eventually([&] { return front_app(*desktop) == kWriter; }));
    EXPECT_FALSE(desktop->notification_busy());
    // Focusing the window that is already in front must keep it in front with no wait.
    focus(kWriter);
    EXPECT_EQ(front_app(*desktop), kWriter);

    // An application id of any length comes cut as X11 class names are.
    const std::string long_id(1000, 'x');
    start_client(long_id.c_str());
    ASSERT_TRUE(eventually([&] { return front_app(*desktop).starts_with("xxx"); })) << "the window did not come";
    // A 1000-character app_id is expected to come back cut to kWindowClassMaxUnits characters,
    // both as the front app and as the window class.
    const auto cut = std::string(platform::kWindowClassMaxUnits, 'x');
    EXPECT_EQ(front_app(*desktop), cut);
    EXPECT_EQ(desktop->window_class(desktop->foreground_window()->id), cut);

    // Nothing sends input: the compositor's idle notification comes after its 5 s.
    EXPECT_TRUE(eventually([&] { return desktop->idle_seconds() >= 6; }));

    // The compositor going away leaves nothing in front.
    sway_->end();
    EXPECT_TRUE(eventually([&] { return !desktop->foreground_window(); }));
    // With the compositor gone, the idle time is expected to read 0.
    EXPECT_EQ(desktop->idle_seconds(), 0U);
}

}  // namespace
