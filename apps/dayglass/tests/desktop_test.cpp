// Runs inside a private X server with a window manager: a window of this test process is put in front, and the
// tracker charges this executable and the current hour.
#include "dayglass/day_file.hpp"
#include "dayglass/day_store.hpp"
#include "dayglass/identity.hpp"
#include "dayglass/lifecycle.hpp"
#include "dayglass/tracker.hpp"
#include "dayglass/tracker_state.hpp"
#include "support/host_test.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/own_window.hpp"

namespace dayglass {
namespace {

using namespace std::chrono_literals;

class DesktopTracker : public testing::HostTest {};

// Re-activates our window every 20 ms, for up to 10 s, until the foreground window belongs to this
// process, because focus from the window manager is not immediate.
TEST_F(DesktopTracker, ChargesTheExecutableInFrontAndTheHourOfNow) {
    testing::OwnWindow window;
    ASSERT_TRUE(window.open()) << "no X display";
    auto real = platform::make_linux_system();
    host->real_system = real.get();

    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
        const auto front = real->desktop().foreground_window();
        if (front && front->pid == pid) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window manager never put our window in front";
        window.activate();
        std::this_thread::sleep_for(20ms);
    }

    const auto exe = real->processes().image_path(pid);
    ASSERT_TRUE(exe);
    // The tracker charges under the key derived from the process's executable path, so the
    // expectation derives it the same way.
    const std::string key = app_key(*exe);

    ASSERT_TRUE(setup_tracker(*host));
    Tracker tracker(*host, DesktopEntryIndex({}));
    // The local hour from seconds since midnight, capped at 23. The hour checks below run only if
    // the hour did not change around a tick, so crossing an hour boundary cannot fail them.
    const auto hour_now = [&] { return std::min<std::uint32_t>(real->clock().local_now().secs_since_midnight / 3600, 23); };

    const auto before = hour_now();
    tracker.tick();  // the first consented tick charges and saves
    const Day saved = read_day_file(day_path(*host, today(*host)));
    ASSERT_EQ(saved.apps.count(key), 1u) << key;
    // Each tick adds 2 seconds: 2 after the first tick, 4 after the second.
    EXPECT_EQ(saved.apps.at(key).secs, 2u);
    if (hour_now() == before) {
        EXPECT_EQ(saved.hours[before], 2u);
    }

    tracker.tick();
    // The second tick is checked in the shared in-memory tracker state, read under its mutex.
    TrackerState& state = *host->tracker_state();
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.day.apps.at(key).secs, 4u);
    if (hour_now() == before) {
        EXPECT_EQ(state.day.hours[before], 4u);
    }
}

}  // namespace
}  // namespace dayglass
