/*
 * Drives the background update loop, its startup step and the state file against a fake clock and
 * a scripted source. Rig builds an UpdateContext whose sleep records each wait, moves the wall
 * clock (in seconds) and the monotonic clock forward, and stops the loop after a set number of
 * sleeps. Jitter always picks its shortest delay, 80 %, so every wait is exact. Results are read
 * from the logged lines, the tracked events, the call counts on FakeSource, and the update state
 * saved in the rig's temporary folder.
 */
#include "kelvra/update/update_loop.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "kelvra/update/update_state.hpp"
#include "temp_folder.hpp"

namespace kelvra {
namespace {

using namespace std::chrono_literals;
using webshell::UpdateError;
using webshell::UpdateRecord;
using Kind = CheckOutcome::Kind;

// Downloads and installs what the test scripted, counting the calls.
class FakeSource final : public UpdateSource {
public:
    // Scripted results are used front first. When a queue runs out, download gives 4096 bytes of 1
    // and install succeeds.
    std::deque<webshell::UpdateResult<std::vector<std::uint8_t>>> downloads;
    std::deque<base::Status> installs;
    mutable int download_calls = 0;
    mutable int install_calls = 0;

    webshell::UpdateResult<std::optional<UpdateRecord>> check() const override { return std::optional<UpdateRecord>{}; }
    webshell::UpdateResult<std::vector<std::uint8_t>> download(const UpdateRecord&) const override {
        ++download_calls;
        // download and install are const in UpdateSource, so the queues and counters are reached
        // through a cast.
        auto& self = const_cast<FakeSource&>(*this);
        if (self.downloads.empty()) return std::vector<std::uint8_t>(4096, 1);
        auto next = self.downloads.front();
        self.downloads.pop_front();
        return next;
    }
    base::Status install(const std::vector<std::uint8_t>&, const UpdateRecord&) const override {
        ++install_calls;
        auto& self = const_cast<FakeSource&>(*this);
        if (self.installs.empty()) return {};
        auto next = self.installs.front();
        self.installs.pop_front();
        return next;
    }
};

// A loop with its own clock: every sleep moves time on; the loop ends after the scripted number of sleeps.
struct Rig {
    // Holds the update state file and is removed with the rig.
    testing::TempFolder dir;
    // Wall-clock seconds. Each sleep adds its wait, cut to whole seconds.
    std::uint64_t now = 1'800'000'000;
    std::chrono::steady_clock::time_point mono{};
    std::string date = "2026-12-14";
    bool staging = false;
    // Each sleep counts down, and the sleep that brings the count to zero returns false, which
    // ends the loop. The default allows ten sleeps.
    int sleeps_left = 10;
    bool launched = false;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::vector<std::string> logs;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    // By default the check finds nothing and the user is never busy; tests replace these lambdas.
    std::function<CheckOutcome()> check = [] { return CheckOutcome{}; };
    std::function<std::optional<std::string>()> busy = [] { return std::nullopt; };
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    int exits = 0;
    int relaunches = 0;

    UpdateContext context() {
        UpdateContext c;
        c.data_dir = dir.path();
        c.running_version = "0.3.1";
        c.staging = staging;
        // The context's callbacks capture this, so changing rig.check, rig.busy, rig.now or
        // rig.date after calling context() still takes effect. The rig must outlive the context.
        c.check = [this] { return check(); };
        c.now = [this] { return now; };
        c.monotonic = [this] { return mono; };
        c.local_date = [this] { return date; };
        c.jitter = [](std::uint64_t secs) { return jitter_delay(secs, 0); };  // the shortest: 80 %
        c.sleep = [this](std::chrono::nanoseconds wait) {
            sleeps.push_back(wait);
            now += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
            mono += wait;
            return --sleeps_left > 0;
        };
        c.user_busy = [this](std::uint64_t) { return busy(); };
        c.log = [this](std::string_view line) { logs.emplace_back(line); };
        c.track = [this](std::string_view name, nlohmann::json props) { events.emplace_back(name, std::move(props)); };
        c.flush_soon = [] {};
        c.installer_launched = [this] { return launched; };
        c.relaunch_and_exit = [this] { ++relaunches; };
        c.exit_for_install = [this] { ++exits; };
        return c;
    }

    // An available update backed by this rig's FakeSource, so its download and install calls can
    // be counted.
    CheckOutcome offer(const std::string& version, const std::string& signature = "sig") const {
        CheckOutcome outcome;
        outcome.kind = Kind::Available;
        outcome.update = UpdateRecord{.version = version, .url = "https://u.test/i.run", .signature = signature,
                                      .manifest = nlohmann::json::object(), .endpoint = "", .download_timeout = 900s};
        outcome.source = source;
        return outcome;
    }
    int count(std::string_view event) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == event; }));
    }
    bool logged(std::string_view line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
    UpdateState state() const { return load_update_state(dir.path()); }
};

TEST(UpdateLoop, JitterStaysWithinEightyToOneHundredTwentyPercent) {
    // Worked example: the second argument picks a percentage of 80 + r % 41. So 0 gives 80 % of 60
    // s = 48 s, 40 gives 120 % = 72 s, and 41 wraps back to 48 s. For 1 s and r = 1, 81 % is 810
    // ms.
    EXPECT_EQ(jitter_delay(60, 0), 48s);
    EXPECT_EQ(jitter_delay(60, 40), 72s);
    EXPECT_EQ(jitter_delay(60, 41), 48s);
    EXPECT_EQ(jitter_delay(600, 123'456'789), std::chrono::nanoseconds(600'000'000'000LL / 100 * (80 + 123'456'789 % 41)));
    EXPECT_EQ(jitter_delay(1, 1), 810ms);
}

TEST(UpdateLoop, NothingOfferedChecksOnScheduleAndReportsOncePerDay) {
    Rig rig;
    rig.staging = true;
    rig.sleeps_left = 4;
    update_loop(rig.context());
    ASSERT_EQ(rig.sleeps.size(), 4u);
    // With 80 % jitter the first wait is 48 s (80 % of 60 s) and the next is 480 s (80 % of 600
    // s).
    EXPECT_EQ(rig.sleeps[0], 48s);
    EXPECT_EQ(rig.sleeps[1], 480s);
    // Four sleeps give three checks, each logged, but only one update_check event per local day.
    // That day is saved in the state.
    EXPECT_EQ(std::count(rig.logs.begin(), rig.logs.end(), "update: checked staging, nothing to install"), 3);
    EXPECT_EQ(rig.count("update_check"), 1);
    EXPECT_EQ(rig.events.front().second, (nlohmann::json{{"result", "none"}, {"to", nullptr}, {"channel", "staging"}}));
    EXPECT_EQ(rig.state().check_day, "2026-12-14");

    // A new local day with the same state folder allows a second update_check event.
    rig.date = "2026-12-15";
    rig.sleeps_left = 2;
    update_loop(rig.context());
    EXPECT_EQ(rig.count("update_check"), 2);
}

TEST(UpdateLoop, ThreeCountedFailuresPauseStableForAWeek) {
    Rig rig;
    rig.check = [&] { return rig.offer("0.3.2"); };
    // Three download failures in a row. Each one counts, and the third sets a pause.
    for (int i = 0; i < 3; ++i) rig.source->downloads.push_back(UpdateError{UpdateError::Kind::Network, "connection reset"});
    rig.sleeps_left = 6;
    update_loop(rig.context());

    EXPECT_EQ(rig.source->download_calls, 3);
    EXPECT_TRUE(rig.logged("update: download of 0.3.2 failed (connection reset); failure 3 of 3"));
    const UpdateState state = rig.state();
    EXPECT_EQ(state.fails, 3u);
    EXPECT_GT(state.paused_until, rig.now);
    // Worked number: a pause of 360 min is 21600 s, and the last wait is exactly that long, not
    // shortened by the jitter.
    EXPECT_TRUE(rig.logged("update: paused after 3 failures, next try in 360 min"));
    EXPECT_EQ(rig.sleeps.back(), 21600s);  // the longest single wait while paused
    EXPECT_EQ(rig.count("update_available"), 1);  // announced once per version
    EXPECT_EQ(rig.count("update_failed"), 3);
    EXPECT_EQ(rig.events.back().second["fails"], 3);
}

TEST(UpdateLoop, SignatureErrorsAreTheVerifyStage) {
    Rig rig;
    rig.check = [&] { return rig.offer("0.3.2"); };
    rig.source->downloads.push_back(UpdateError{UpdateError::Kind::Signature, "signature verification failed"});
    rig.sleeps_left = 2;
    update_loop(rig.context());
    // A Signature error during download is reported as the verify stage. It counts as one failure,
    // and below three failures no pause is set.
    EXPECT_TRUE(rig.logged("update: verify of 0.3.2 failed (signature verification failed); failure 1 of 3"));
    EXPECT_EQ(rig.state().fails, 1u);
    EXPECT_EQ(rig.state().paused_until, 0u);
}

TEST(UpdateLoop, AnOfferWithdrawnWhileTheUserIsBusyIsNotInstalled) {
    Rig rig;
    int checks = 0;
    // Only the first check offers 0.3.2; the re-check made before installing finds nothing.
    rig.check = [&] { return ++checks == 1 ? rig.offer("0.3.2") : CheckOutcome{}; };
    int busy_answers = 0;
    rig.busy = [&]() -> std::optional<std::string> {
        // The user is busy for the first two questions, then free.
        return ++busy_answers <= 2 ? std::optional<std::string>("user active") : std::nullopt;
    };
    rig.sleeps_left = 4;
    update_loop(rig.context());

    // The waiting line is logged once, although the user was busy twice.
    EXPECT_EQ(std::count(rig.logs.begin(), rig.logs.end(), "update: 0.3.2 ready, waiting (user active)"), 1);
    EXPECT_TRUE(rig.logged("update: 0.3.2 is no longer offered; not installing it"));
    EXPECT_EQ(rig.source->install_calls, 0);
    EXPECT_EQ(rig.sleeps[1], 60s);  // busy wait (stable)
    // The fourth wait is 80 % of 21600 s, i.e. 17280 s, and giving up the offer counts no failure.
    EXPECT_EQ(rig.sleeps[3], jitter_delay(21600, 0));
    EXPECT_EQ(rig.state().fails, 0u);
}

TEST(UpdateLoop, AReCheckErrorKeepsTheDownloadAndTriesAgain) {
    Rig rig;
    int checks = 0;
    rig.check = [&] {
        ++checks;
        // Only the second check, the re-check before installing, fails.
        if (checks == 2) {
            CheckOutcome error;
            error.kind = Kind::Error;
            error.error = "timed out";
            return error;
        }
        return rig.offer("0.3.2");
    };
    update_loop(rig.context());
    EXPECT_TRUE(rig.logged("update: re-check before install failed: timed out"));
    // After a failed re-check the loop waits 180 s and checks again, keeping the bytes already
    // downloaded, so one download serves the one install.
    EXPECT_EQ(rig.sleeps[1], 180s);
    EXPECT_EQ(rig.source->download_calls, 1);
    EXPECT_EQ(rig.source->install_calls, 1);
    EXPECT_EQ(rig.exits, 1);
    const UpdateState state = rig.state();
    // Before exiting for the install, the pending record is saved with its from and to versions,
    // the channel and the current wall time.
    ASSERT_TRUE(state.pending);
    EXPECT_EQ(*state.pending, (PendingUpdate{.from = "0.3.1", .to = "0.3.2", .channel = "stable", .rollback = false,
                                             .at = rig.now}));
    EXPECT_TRUE(rig.logged("update: installing 0.3.2 (from 0.3.1), relaunch hidden"));
}

TEST(UpdateLoop, AnInstallerThatDoesNotStartIsCountedAndRelaunchesAfterTheHook) {
    // Runs once with each answer of installer_launched. The failure is counted either way, a
    // relaunch with its log line happens only when it reports true, and the app never exits for
    // the install.
    for (const bool hook_ran : {false, true}) {
        Rig rig;
        rig.launched = hook_ran;
        rig.check = [&] { return rig.offer("0.3.2"); };
        rig.source->installs.push_back(base::Error{"cannot start the installer: Permission denied"});
        rig.sleeps_left = 2;
        update_loop(rig.context());
        EXPECT_FALSE(rig.state().pending);
        EXPECT_EQ(rig.state().fails, 1u);
        EXPECT_TRUE(rig.logged("update: install of 0.3.2 failed (cannot start the installer: Permission denied); failure 1 of 3"));
        EXPECT_EQ(rig.logged("update: installer did not start; restarting the app"), hook_ran);
        EXPECT_EQ(rig.relaunches, hook_ran ? 1 : 0);
        EXPECT_EQ(rig.exits, 0);
    }
}

TEST(UpdateStartup, ConcludesAPendingInstallation) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string running;
        std::uint64_t seconds_ago;
        std::uint32_t fails_before;
        bool pending_after;
        std::uint32_t fails_after;
        const char* line;
    };
    // Columns: name, command line, running version, seconds since the install started, fails
    // before, whether pending remains, fails after, expected log line. Running the target version
    // concludes the install, with or without --updated, and resets fails. Running the old version
    // 60 s after the start keeps the install pending and uncounted. At 200 s, or with --updated,
    // it counts a failure.
    const std::vector<Case> cases = {
        {"relaunched", {"dayglass", "--autostart", "--updated"}, "0.3.2", 30, 2, false, 0, "update: installed 0.3.2 (from 0.3.1)"},
        {"new version without the switch", {"dayglass"}, "0.3.2", 5, 1, false, 0, "update: installed 0.3.2 (from 0.3.1)"},
        {"still installing", {"dayglass"}, "0.3.1", 60, 0, true, 0,
         "update: 0.3.2 is being installed (started 60 s ago); this start is not counted"},
        {"did not finish", {"dayglass"}, "0.3.1", 200, 0, false, 1,
         "update: installing 0.3.2 did not finish; still 0.3.1 (failure 1 of 3)"},
        {"relaunched but old", {"dayglass", "--updated"}, "0.3.1", 10, 2, false, 3,
         "update: installing 0.3.2 did not finish; still 0.3.1 (failure 3 of 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        testing::TempFolder temp;
        // Of these three entries, only the folder named for the installed version and containing
        // -updater- is expected to be removed.
        std::filesystem::create_directories(temp / "dayglass-0.3.2-updater-AbC123");
        std::filesystem::create_directories(temp / "dayglass-0.3.2-other");
        testing::write_bytes(temp / "dayglass-0.3.3-updater-file", "not a folder");
        UpdateState before;
        before.pending = PendingUpdate{.from = "0.3.1", .to = "0.3.2", .channel = "stable", .rollback = false,
                                       .at = rig.now - c.seconds_ago};
        before.fails = c.fails_before;
        before.announced = "0.3.2";
        // announced is set to the installed version so the test can see it cleared.
        save_update_state(rig.dir.path(), before);

        UpdateContext context = rig.context();
        context.running_version = c.running;
        conclude_pending_update(context, c.args, temp.path(), "dayglass");
        const UpdateState after = rig.state();
        EXPECT_EQ(after.pending.has_value(), c.pending_after);
        EXPECT_EQ(after.fails, c.fails_after);
        EXPECT_TRUE(rig.logged(c.line)) << (rig.logs.empty() ? "" : rig.logs.front());
        if (c.running == "0.3.2") {
            EXPECT_FALSE(after.announced);
            EXPECT_FALSE(std::filesystem::exists(temp / "dayglass-0.3.2-updater-AbC123"));
            EXPECT_TRUE(std::filesystem::exists(temp / "dayglass-0.3.2-other"));
            EXPECT_TRUE(std::filesystem::exists(temp / "dayglass-0.3.3-updater-file"));
            EXPECT_TRUE(rig.logged("update: removed 1 downloaded installer folder(s) from the temp folder"));
            ASSERT_EQ(rig.count("update_installed"), 1);
            // relaunched is true when the command line has anything after the program name, and
            // seconds is the time since the install started.
            EXPECT_EQ(rig.events.front().second["relaunched"], c.args.size() > 1);
            EXPECT_EQ(rig.events.front().second["seconds"], c.seconds_ago);
        }
        // A pause is set exactly when fails reach three, as in the relaunched but old case.
        EXPECT_EQ(after.paused_until != 0, c.fails_after > 2);
    }
}

TEST(UpdateStartup, ChannelChoice) {
    // Either argument can select staging, with case and surrounding spaces ignored. Staging in the
    // second argument wins over stable in the first.
    EXPECT_TRUE(staging_channel("Staging ", std::nullopt));
    EXPECT_TRUE(staging_channel(nullptr, " STAGING"));
    EXPECT_TRUE(staging_channel("stable", "staging"));
    EXPECT_FALSE(staging_channel("stable", std::nullopt));
    EXPECT_FALSE(staging_channel("", "stable"));
    EXPECT_FALSE(staging_channel(nullptr, std::nullopt));
}

TEST(UpdateState, FileTextAndTolerantReading) {
    UpdateState state;
    state.pending = PendingUpdate{.from = "0.3.1", .to = "0.3.2", .channel = "staging", .rollback = true, .at = 17};
    state.fails = 2;
    state.paused_until = 99;
    state.announced = "0.3.2";
    state.check_day = "2026-12-14";
    // The file text is JSON with two-space indents and keys in a fixed order, and it parses back
    // to an equal state.
    EXPECT_EQ(update_state_text(state),
              "{\n  \"pending\": {\n    \"from\": \"0.3.1\",\n    \"to\": \"0.3.2\",\n    \"channel\": \"staging\",\n"
              "    \"rollback\": true,\n    \"at\": 17\n  },\n  \"fails\": 2,\n  \"paused_until\": 99,\n"
              "  \"announced\": \"0.3.2\",\n  \"check_day\": \"2026-12-14\"\n}");
    EXPECT_EQ(parse_update_state(update_state_text(state)), state);
    // A leading UTF-8 byte order mark is skipped, and missing keys take their defaults.
    EXPECT_EQ(parse_update_state("\xEF\xBB\xBF{\"fails\": 1}")->fails, 1u);
    EXPECT_EQ(parse_update_state("{}"), UpdateState{});

    // Rejected: empty text, a value that is not an object, fails that is negative or above 32 bits
    // (4294967296 is 2^32), wrong value types, a pending record without at, a repeated key, text
    // after the object, and a fractional number.
    for (const char* bad : {"", "[]", "{\"fails\": -1}", "{\"fails\": 4294967296}", "{\"fails\": \"1\"}",
                            "{\"announced\": 3}", "{\"check_day\": null}",
                            "{\"pending\": {\"from\": \"a\", \"to\": \"b\", \"channel\": \"c\", \"rollback\": false}}",
                            "{\"fails\": 1, \"fails\": 2}", "{\"fails\": 1} x", "{\"paused_until\": 1.5}"})
        EXPECT_FALSE(parse_update_state(bad)) << bad;

    testing::TempFolder dir;
    // A truncated state file loads as the default state rather than failing.
    testing::write_bytes(dir / "update-state.json", "{\"fails\": ");
    EXPECT_EQ(load_update_state(dir.path()), UpdateState{});
}

}  // namespace
}  // namespace kelvra
