// The Plasma foreground source against KDE's own compositor, KWin, run headless (--virtual) in a private runtime
// folder, with windows of our own. Skipped where kwin_wayland is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../src/wayland_plasma.hpp"
#include "platform/desktop.hpp"
#include "source_driver.hpp"

namespace {

using namespace std::chrono_literals;
using platform::detail::ForegroundSource;
using platform::detail::kPlasmaWindowManagement;
using platform::detail::make_plasma_source;
using platform::testing::eventually;
using platform::testing::Child;
using platform::testing::SourceDriver;

constexpr const char* kInstalledKwin = "/usr/bin/kwin_wayland";
constexpr const char* kSocketName = "wayland-kwin";

class KwinTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kInstalledKwin)) GTEST_SKIP() << "kwin_wayland is not installed";
        std::string pattern = (std::filesystem::temp_directory_path() / "dayglass-kwin-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        std::filesystem::create_directories(folder_ / "home");
        std::filesystem::create_directory(folder_ / "runtime");
        std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
        // A copy without the file capabilities of the installed program, which a process whose bounding set
        // lacks them could not start.
        std::filesystem::copy_file(kInstalledKwin, folder_ / "kwin_wayland");
        // No session bus: KWin runs without one, and never meets the one of the session the tests run in.
        const std::string no_bus = "unix:path=" + (folder_ / "no-bus").string();
        env_ = {"PATH=/usr/bin:/bin",
                "HOME=" + (folder_ / "home").string(),
                "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                "DBUS_SESSION_BUS_ADDRESS=" + no_bus,
                "LANG=C.UTF-8"};
    }

    void TearDown() override {
        if (kwin_) kwin_->end();
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }

    // `trust_all`: KWin shows its window list to every program, not only to those whose desktop entry asks.
    void start_kwin(bool trust_all = true) {
        std::vector<std::string> env = env_;
        if (trust_all) env.push_back("KWIN_WAYLAND_NO_PERMISSION_CHECKS=1");
        kwin_ = std::make_unique<Child>(
            std::vector<std::string>{(folder_ / "kwin_wayland").string(), "--virtual", "--socket", kSocketName,
                                     "--width", "1024", "--height", "768"},
            env, folder_ / "kwin.log");
        // KWin makes its socket once its globals are there; the socket's file comes a moment before it listens.
        ASSERT_TRUE(eventually([&] { return platform::testing::WaylandConnection(socket().string()).connect(); }))
            << log();
    }

    std::unique_ptr<Child> open_window(const std::string& app_id, bool fullscreen = false) {
        std::vector<std::string> env = env_;
        env.push_back(std::string("WAYLAND_DISPLAY=") + kSocketName);
        std::vector<std::string> args{DAYGLASS_TEST_WINDOW, app_id};
        if (fullscreen) args.emplace_back("--fullscreen");
        return std::make_unique<Child>(args, env, folder_ / "windows.log");
    }

    std::filesystem::path socket() const { return folder_ / "runtime" / kSocketName; }

    std::string log() const { return read_text(folder_ / "kwin.log") + read_text(folder_ / "windows.log"); }

    static std::string read_text(const std::filesystem::path& file) {
        std::string text;
        std::FILE* f = std::fopen(file.c_str(), "r");
        if (f == nullptr) return text;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
        return text;
    }

    // What `program` prints (a copy of the source probe): the app.log line of the source its desktop chooses.
    std::string probe(const std::filesystem::path& program) const {
        const auto output = folder_ / "probe.log";
        std::filesystem::remove(output);
        Child child({program.string()},
                    {"PATH=/usr/bin:/bin", "WAYLAND_DISPLAY=" + socket().string(),
                     "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_ / "no-bus").string(),
                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (folder_ / "no-bus").string()},
                    output);
        if (child.wait(60s) != 0) return "the probe did not end well: " + read_text(output);
        return read_text(output);
    }

    std::unique_ptr<SourceDriver> follow() const {
        return std::make_unique<SourceDriver>(socket().string(), kPlasmaWindowManagement, make_plasma_source);
    }

    static pid_t front_pid(ForegroundSource& source) {
        const auto front = source.activated();
        return front ? static_cast<pid_t>(front->pid) : 0;
    }

    std::filesystem::path folder_;
    std::vector<std::string> env_;
    std::unique_ptr<Child> kwin_;
};

TEST_F(KwinTest, FollowsTheWindowInFrontItsProcessAndFullScreen) {
    start_kwin();
    const auto driver = follow();
    ASSERT_NE(driver->source(), nullptr) << log();
    ForegroundSource& source = *driver->source();

    auto editor = open_window("org.dayglass.TestEditor");
    ASSERT_TRUE(eventually([&] { return front_pid(source) == editor->pid(); })) << log();
    EXPECT_EQ(source.activated()->app_id, "org.dayglass.TestEditor");
    EXPECT_FALSE(source.activated()->fullscreen);

    // A new window takes the focus; full screen, it covers the virtual output.
    auto player = open_window("org.dayglass.TestPlayer", true);
    ASSERT_TRUE(eventually([&] { return front_pid(source) == player->pid(); })) << log();
    ASSERT_TRUE(eventually([&] {
        const auto front = source.activated();
        return front && front->fullscreen && front->rect == platform::Rect{0, 0, 1024, 768};
    })) << log();
    EXPECT_EQ(source.activated()->app_id, "org.dayglass.TestPlayer");

    // The full-screen window closes: it is no longer in front.
    const pid_t gone = player->pid();
    player->end();
    EXPECT_TRUE(eventually([&] { return front_pid(source) != gone; })) << log();

    // KWin ends: the connection is lost.
    kwin_->end();
    EXPECT_TRUE(eventually([&] { return driver->lost(); }));
}

// What the shipped desktop entry relies on: KWin lists its windows to a program whose entry (found by its Exec
// program) names the window list in X-KDE-Wayland-Interfaces, and to no other.
TEST_F(KwinTest, ShowsItsWindowListToProgramsWhoseEntryAsksForIt) {
    const auto self = std::filesystem::canonical("/proc/self/exe");
    const auto entries = folder_ / "home" / ".local" / "share" / "applications";
    std::filesystem::create_directories(entries);
    {
        std::FILE* f = std::fopen((entries / "dayglass-test.desktop").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "[Desktop Entry]\nType=Application\nName=Test\nExec=\"%s\"\n", self.c_str());
        std::fclose(f);
    }
    start_kwin(false);
    EXPECT_EQ(follow()->source(), nullptr) << log();
    kwin_->end();
    // KWin's index of the entries could miss a change made within the same second: it starts afresh.
    std::filesystem::remove_all(folder_ / "home" / ".cache");

    {
        std::FILE* f = std::fopen((entries / "dayglass-test.desktop").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "[Desktop Entry]\nType=Application\nName=Test\nExec=\"%s\"\n"
                     "X-KDE-Wayland-Interfaces=org_kde_plasma_window_management\n",
                     self.c_str());
        std::fclose(f);
    }
    start_kwin(false);
    EXPECT_NE(follow()->source(), nullptr) << log();
}

// A distribution's package: `cmake --install` staged under DESTDIR, then moved to its prefix (one with a blank),
// writes an entry that KWin finds through XDG_DATA_DIRS and matches to the program installed there.
TEST_F(KwinTest, TheEntryThatCmakeInstallWritesGivesTheInstalledProgramTheWindowList) {
    const auto prefix = folder_ / "opt" / "day glass";
    const auto stage = folder_ / "stage";
    {
        Child install({DAYGLASS_CMAKE, "--install", DAYGLASS_BUILD_DIR, "--prefix", prefix.string()},
                      {"PATH=/usr/bin:/bin", "DESTDIR=" + stage.string()}, folder_ / "install.log");
        ASSERT_EQ(install.wait(120s), 0) << read_text(folder_ / "install.log");
    }
    ASSERT_FALSE(std::filesystem::exists(prefix)) << "DESTDIR was not followed";
    std::filesystem::create_directories(prefix.parent_path());
    std::filesystem::rename(stage / prefix.relative_path(), prefix);
    const auto program = prefix / "bin" / "dayglass";
    ASSERT_TRUE(std::filesystem::is_regular_file(program));
    ASSERT_TRUE(std::filesystem::is_regular_file(prefix / "share" / "applications" / "dayglass.desktop"));
    // KWin knows a program by its executable's path: the probe, put in the installed program's place, stands for it.
    std::filesystem::copy_file(DAYGLASS_SOURCE_PROBE, program, std::filesystem::copy_options::overwrite_existing);

    env_.push_back("XDG_DATA_DIRS=" + (prefix / "share").string() + ":/usr/share");
    start_kwin(false);
    EXPECT_EQ(probe(program), "desktop: foreground source plasma\n")
        << read_text(prefix / "share" / "applications" / "dayglass.desktop") << log();
}

// Without the window list, a Plasma session (XDG_CURRENT_DESKTOP names KDE) says what would bring it: an installed
// entry that asks for it. This test program has no entry.
TEST_F(KwinTest, APlasmaSessionWithoutTheWindowListSaysThatAnInstalledEntryMustAskForIt) {
    using platform::ForegroundSourceInfo;
    using platform::ForegroundSourceKind;
    using platform::NoSourceCause;
    start_kwin(false);
    ::setenv("WAYLAND_DISPLAY", socket().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder_ / "no-bus").string()).c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder_ / "no-bus").string()).c_str(), 1);
    const std::string neither =
        "the Wayland compositor offers neither zwlr_foreign_toplevel_manager_v1 nor org_kde_plasma_window_management";
    const std::string plasma =
        neither +
        ": KDE Plasma shows its window list only to programs whose installed desktop entry asks for it "
        "(X-KDE-Wayland-Interfaces=org_kde_plasma_window_management in the entry whose Exec names this program by "
        "its absolute path)";
    struct Case {
        const char* current_desktop;  // nullptr: unset
        ForegroundSourceInfo expected;
    };
    const Case cases[] = {
        {"KDE", {ForegroundSourceKind::none, plasma, NoSourceCause::plasma_entry}},
        {"X-Generic:KDE", {ForegroundSourceKind::none, plasma, NoSourceCause::plasma_entry}},
        {"GNOME", {ForegroundSourceKind::none, neither + ", so no program can tell which window is in front", {}}},
        {nullptr, {ForegroundSourceKind::none, neither + ", so no program can tell which window is in front", {}}},
    };
    for (const Case& c : cases) {
        c.current_desktop != nullptr ? ::setenv("XDG_CURRENT_DESKTOP", c.current_desktop, 1)
                                     : ::unsetenv("XDG_CURRENT_DESKTOP");
        const auto source = platform::make_linux_desktop()->foreground_source();
        EXPECT_EQ(source, c.expected) << (c.current_desktop ? c.current_desktop : "unset") << ": " << source.reason;
        EXPECT_EQ(platform::source_log_line(source), "desktop: foreground source none, nothing is counted: " +
                                                         c.expected.reason);
    }
    for (const char* name :
         {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_CURRENT_DESKTOP"})
        ::unsetenv(name);
}

}  // namespace
