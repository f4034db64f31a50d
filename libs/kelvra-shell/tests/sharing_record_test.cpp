/*
 * Checks how the sharing record counts and reports state changes, with a fake clock and no
 * controller. set_sharing_state and its generation-checked variants change the state and its
 * counters, and report_sharing_state, called at 500 ms steps as the controller's waits do, returns
 * a JSON event once a new state has held for a minute. The tests cover which changes stay pending,
 * how a return to the last reported state cancels one, how flaps and handovers are counted, and
 * how the detail is cut.
 */
#include "kelvra/sharing.hpp"

#include "fake_sharing_clock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using kelvra::Sharing;
using kelvra::report_sharing_state;
using kelvra::set_sharing_state;

class SharingRecord : public ::testing::Test {
protected:
    // Report timing then follows only the test's advance calls.
    SharingRecord() { record_.clock = clock_; }

    // Sets the state and lets `held` pass, reporting at every 500 ms step as the controller's waits do; gives
    // the events sent meanwhile.
    std::vector<nlohmann::json> hold(std::string_view state, std::chrono::milliseconds held,
                                     std::optional<std::string> detail = std::nullopt) {
        set_sharing_state(record_, state, std::move(detail));
        std::vector<nlohmann::json> sent;
        // 61 s gives 122 steps of 500 ms, each followed by one report call.
        for (auto passed = 0ms; passed < held; passed += 500ms) {
            clock_->advance(500ms);
            if (auto event = report_sharing_state(record_)) sent.push_back(*event);
        }
        return sent;
    }

    std::shared_ptr<kelvra::testing::FakeSharingClock> clock_ = std::make_shared<kelvra::testing::FakeSharingClock>();
    Sharing record_;
};

TEST_F(SharingRecord, StartsOffAndTheSnapshotShowsOff) {
    const auto snapshot = kelvra::sharing_snapshot(record_);
    EXPECT_EQ(snapshot.status.state, "off");
    EXPECT_FALSE(snapshot.status.running);
    // A fresh record has the state "" while its snapshot shows "off".
    EXPECT_EQ(kelvra::current_sharing_state(record_), "");
}

TEST_F(SharingRecord, AChangeThatLastsAMinuteIsReportedOnceAtTheNextStep) {
    set_sharing_state(record_, "starting", std::nullopt);
    const auto sent = hold("waiting", 61s, "service says no");
    ASSERT_EQ(sent.size(), 1u);
    // "from" is the last reported state "off", not "starting"; changes counts both changes, and
    // held_s is 60 although the loop went on to 61 s.
    EXPECT_EQ(sent[0], (nlohmann::json{{"from", "off"},
                                       {"to", "waiting"},
                                       {"held_s", 60},
                                       {"changes", 2},
                                       {"sdk_status_code", nullptr},
                                       {"detail", "service says no"},
                                       {"sharing_owner_app", nullptr},
                                       {"$set", {{"sharing_state", "waiting"}}}}));
    EXPECT_FALSE(report_sharing_state(record_));
}

TEST_F(SharingRecord, AChangeBackToTheLastReportedStateClearsThePendingOne) {
    hold("sharing", 61s);
    // Back to "sharing" within the minute: the pending "waiting" is dropped and nothing goes out.
    EXPECT_TRUE(hold("waiting", 40s).empty());
    EXPECT_TRUE(hold("sharing", 120s).empty());
    // The count of changes keeps growing until the next event goes out.
    const auto sent = hold("waiting", 61s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["from"], "sharing");
    // Three changes since the last event: waiting, sharing and waiting again.
    EXPECT_EQ(sent[0]["changes"], 3);
}

TEST_F(SharingRecord, ChangesTowardsOffOrStartingStayPendingUntilReplaced) {
    hold("sharing", 61s);
    // Neither "off" nor "starting" is reported, even after five minutes.
    EXPECT_TRUE(hold("off", 300s).empty());
    EXPECT_TRUE(hold("starting", 300s).empty());
    const auto sent = hold("error", 61s, "x");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["from"], "sharing");
    EXPECT_EQ(sent[0]["to"], "error");
}

TEST_F(SharingRecord, TheSameStateAgainChangesTheDetailButCountsNothing) {
    set_sharing_state(record_, "error", "first");
    set_sharing_state(record_, "error", "second");
    // The repeated state counts no change, in the record or in the pending report.
    EXPECT_EQ(record_.changes.load(), 1u);
    EXPECT_EQ(kelvra::sharing_snapshot(record_).status.detail, "second");
    EXPECT_EQ(record_.report.changes, 1u);
}

TEST_F(SharingRecord, CountsFlapsAndHandovers) {
    struct Step {
        const char* state;
        std::uint64_t flaps;
        std::uint64_t handovers;
    };
    const Step steps[] = {
        {"starting", 0, 0}, {"delegated", 0, 0}, {"starting", 0, 1}, {"sharing", 0, 1}, {"waiting", 1, 1},
        {"sharing", 1, 1},  {"starting", 2, 1},  {"sharing", 2, 1},  {"off", 2, 1},
    };
    std::uint64_t changes = 0;
    for (const Step& step : steps) {
        set_sharing_state(record_, step.state, std::nullopt);
        ++changes;
        EXPECT_EQ(record_.flaps.load(), step.flaps) << step.state;
        EXPECT_EQ(record_.handovers.load(), step.handovers) << step.state;
    }
    EXPECT_EQ(record_.changes.load(), changes);
}

TEST_F(SharingRecord, ADelegatedStateNamesTheOwnerAndRuns) {
    // Generation 0 matches a fresh record, so the change is accepted.
    ASSERT_TRUE(kelvra::set_delegated_for(record_, 0, "Other App"));
    auto status = kelvra::sharing_snapshot(record_).status;
    EXPECT_EQ(status.state, "delegated");
    EXPECT_EQ(status.owner, "Other App");
    EXPECT_TRUE(status.running);
    // The owner is reported with the change.
    for (int step = 0; step < 121; ++step) {
        clock_->advance(500ms);
        if (auto event = report_sharing_state(record_)) {
            EXPECT_EQ((*event)["sharing_owner_app"], "Other App");
            return;
        }
    }
    ADD_FAILURE() << "no report";
}

TEST_F(SharingRecord, AControllerOfAnEndedGenerationChangesNothing) {
    record_.generation = 3;
    // The record is at generation 3, so the calls for generation 2 are refused and change nothing.
    EXPECT_FALSE(kelvra::set_sharing_state_for(record_, 2, "error", "late"));
    EXPECT_FALSE(kelvra::set_delegated_for(record_, 2, std::nullopt));
    EXPECT_EQ(kelvra::current_sharing_state(record_), "");
    EXPECT_EQ(record_.changes.load(), 0u);
    EXPECT_TRUE(kelvra::set_sharing_state_for(record_, 3, "error", "now"));
}

TEST_F(SharingRecord, TheDetailIsCutToItsFirst120Characters) {
    std::string detail;
    // Each "é" is two bytes in UTF-8, so 130 of them are 260 bytes; 120 characters come to 240
    // bytes, which shows the cut counts characters and not bytes.
    for (int i = 0; i < 130; ++i) detail += "é";
    const auto sent = hold("waiting", 61s, detail);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["detail"].get<std::string>().size(), 240u);
}

}  // namespace
