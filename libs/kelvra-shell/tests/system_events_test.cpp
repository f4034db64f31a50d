/*
 * Tests SystemEventHub and is_clock_gap. SystemEventHub passes each system event to its listeners
 * in the order they were added. It drops an event of the same kind that comes within 10 seconds of
 * the last one passed on, and dispatch tells whether the event went through. is_clock_gap decides
 * whether the wall clock jumped forward by more than 80 seconds.
 */
#include "kelvra/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kelvra::SystemEvent;

class SystemEvents : public ::testing::Test {
protected:
    SystemEvents() {
        hub_.add_listener([this](SystemEvent kind) { heard_.push_back("a:" + std::string(kelvra::system_event_name(kind))); });
        hub_.add_listener([this](SystemEvent kind) { heard_.push_back("b:" + std::string(kelvra::system_event_name(kind))); });
    }
    // Dispatches at base_ plus offset and gives whether the listeners were called.
    bool at(std::chrono::milliseconds offset, SystemEvent kind) { return hub_.dispatch(kind, base_ + offset); }

    kelvra::SystemEventHub hub_;
    std::vector<std::string> heard_;
    const std::chrono::steady_clock::time_point base_{std::chrono::hours(50)};
};

TEST_F(SystemEvents, ListenersHearEachEventInRegistrationOrder) {
    EXPECT_TRUE(at(0ms, SystemEvent::NetworkChange));
    EXPECT_EQ(heard_, (std::vector<std::string>{"a:NetworkChange", "b:NetworkChange"}));
}

TEST_F(SystemEvents, ARepeatedResumeReachesTheListenersOnce) {
    // Reported twice by the system a few seconds apart, then noticed by the clock-gap watcher.
    EXPECT_TRUE(at(0ms, SystemEvent::Resume));
    // 3 s and 9 s are both within 10 s of the Resume passed on at 0 s, so both are dropped.
    EXPECT_FALSE(at(3s, SystemEvent::Resume));
    EXPECT_FALSE(at(9s, SystemEvent::Resume));
    // Another kind is never held back by it.
    EXPECT_TRUE(at(1s, SystemEvent::Unlock));
    // Two listeners times two events passed on, Resume at 0 s and Unlock at 1 s, make 4.
    EXPECT_EQ(heard_.size(), 4u);
}

TEST_F(SystemEvents, ADroppedEventDoesNotRestartTheWindow) {
    std::vector<int> dispatched;
    for (int second = 0; second <= 36; second += 6) {
        if (at(std::chrono::seconds(second), SystemEvent::NetworkChange)) dispatched.push_back(second);
    }
    // The 6 s event is dropped and does not reset the window, so 12 s, being 12 s after 0 s,
    // passes; if it reset the window, 12 s would be only 6 s after it and would be dropped.
    EXPECT_EQ(dispatched, (std::vector<int>{0, 12, 24, 36}));
}

TEST_F(SystemEvents, TenSecondsLaterIsNoRepeat) {
    EXPECT_TRUE(at(0ms, SystemEvent::Unlock));
    // The 10 s window is exclusive at its end: 9999 ms is a repeat, and exactly 10 s is not.
    EXPECT_FALSE(at(9999ms, SystemEvent::Unlock));
    EXPECT_TRUE(at(10s, SystemEvent::Unlock));
}

TEST_F(SystemEvents, AnInstantInTheFutureCountsAsARepeat) {
    EXPECT_TRUE(at(20s, SystemEvent::Resume));
    // An event at 5 s after one at 20 s has a negative gap and is treated as a repeat, not as a
    // new event.
    EXPECT_FALSE(at(5s, SystemEvent::Resume));
}

TEST(SystemEventHub, EventsWithoutListenersAreStillRecorded) {
    kelvra::SystemEventHub hub;
    const std::chrono::steady_clock::time_point t0{std::chrono::hours(7)};
    EXPECT_TRUE(hub.dispatch(SystemEvent::Resume, t0));
    int heard = 0;
    hub.add_listener([&](SystemEvent) { ++heard; });
    // The first Resume is recorded even with no listeners, so the one 2 s later is dropped and the
    // listener added in between hears nothing.
    EXPECT_FALSE(hub.dispatch(SystemEvent::Resume, t0 + 2s));
    EXPECT_EQ(heard, 0);
}

TEST(SystemEventHub, AListenerMayAddAListener) {
    kelvra::SystemEventHub hub;
    int heard = 0;
    hub.add_listener([&](SystemEvent) { hub.add_listener([&](SystemEvent) { ++heard; }); });
    EXPECT_TRUE(hub.dispatch(SystemEvent::Unlock, std::chrono::steady_clock::time_point{}));
    EXPECT_TRUE(hub.dispatch(SystemEvent::Resume, std::chrono::steady_clock::time_point{}));
    // A listener added during a dispatch is not called for that event but hears the next one.
    // Unlock and Resume are different kinds, so both pass at the same time point.
    EXPECT_EQ(heard, 1);
}

TEST(ClockGap, OnlyAForwardJumpOfMoreThan80SecondsCounts) {
    constexpr std::int64_t second = 10'000'000;  // 100 ns units
    const std::int64_t t = 133'000'000'000'000'000;
    EXPECT_FALSE(kelvra::is_clock_gap(t, t + 20 * second));
    EXPECT_FALSE(kelvra::is_clock_gap(t, t + 80 * second));
    // Exactly 80 s is no gap, while 80.1 s is one, and a backward jump never counts.
    EXPECT_TRUE(kelvra::is_clock_gap(t, t + 80 * second + second / 10));
    EXPECT_FALSE(kelvra::is_clock_gap(t, t - 3600 * second));
    // 20 s plus 61 s makes 81 s, just over the 80 s limit.
    EXPECT_TRUE(kelvra::is_clock_gap(t, t + 20 * second + 61 * second));
}

}  // namespace
