/*
 * Drives the sharing controller on the test thread with a fake clock and a scripted fake SDK, then
 * checks app.log, the script's counters, the owner file and the sharing record. SetUp builds a
 * whole shell, registers SharingServices with the fake SDK, a watcher callback that only records
 * folders, and a machine folder inside the test's root, and plugs the fake clock into the record.
 * run_until takes a new generation and runs the controller. Each fake sleep calls tick, which ends
 * that generation once the test's condition holds or the fake time passes the limit, so the
 * controller returns. SharingRestart uses real threads and the real clock through start_sharing
 * and stop_sharing, and the Jitter and ConsentKey tests call single functions directly.
 */
#include "kelvra/sharing/controller.hpp"

#include "fake_sharing_clock.hpp"
#include "fake_sharing_sdk.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/info.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/sharing.hpp"
#include "kelvra/sharing/owner.hpp"
#include "kelvra/sharing_control.hpp"
#include "shell_start_fixture.hpp"
#include "support/waits.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kelvra::testing::FakeSdkScript;

// The consent test compares the stored fingerprint with api_key_fingerprint of this same constant,
// so its text can change without touching the expectations.
constexpr const char* kApiKey = "0f5e2d3c-test-key";

class SharingController : public kelvra::testing::ShellStart {
protected:
    // Called by ShellStart::start before early_start, so the key is in the configuration the shell
    // is built from.
    void configure(kelvra::ShellConfig& config) override { config.sdk_api_key = kApiKey; }

    void SetUp() override {
        // The shell must exist before handle() can manage services, and the machine folder must
        // exist before the controller tries the machine-wide owner lock there.
        start({"/opt/dayglass/dayglass"});
        std::filesystem::create_directories(machine_folder());
        handle().manage<kelvra::SharingServices>(kelvra::SharingServices{
            sdk_,
            [this](const std::filesystem::path& folder) {
                // Only records the folder and reports success, so no real watcher runs and tests
                // could inspect which folders were asked for.
                watcher_folders_.push_back(folder);
                return base::Status{};
            },
            machine_folder()});
        // From here on every wait in the record and the controller advances fake time, so hours of
        // backoff pass at once.
        record().clock = clock_;
        // With 0 ns the Jitter table gives 48 s for 60 s and 12 s for 15 s, which is where the 80
        // % figures in the expected elapsed times come from.
        clock_->set_wall_nanos(0);  // every jittered wait at 80 %
        // The controller blocks this thread, so its sleeps are the only points where the test's
        // condition can run.
        clock_->on_sleep = [this] { tick(); };
    }

    kelvra::Sharing& record() { return shell().sharing_record; }

    // Runs one controller generation on this thread until `done` holds at one of its sleeps, then ends the
    // generation (as a new start or a stop does) and waits for the controller to return.
    void run_until(std::function<bool()> done, std::chrono::hours limit = 12h) {
        done_ = std::move(done);
        limit_ = limit;
        // fetch_add returns the old value, so the +1 is the generation this run owns; any later
        // increment, from tick or stop_sharing, makes it stale and the controller returns.
        const std::uint64_t generation = record().generation.fetch_add(1) + 1;
        // The first test expects "starting -> sharing" in the log, so the run must begin from
        // "starting".
        kelvra::set_sharing_state(record(), "starting", std::nullopt);
        kelvra::run_sharing_controller(handle(), generation);
        // Later sleeps, such as those during a stop after the run, then make tick return at once.
        done_ = nullptr;
    }
    void tick() {
        if (!done_) return;
        // Ending the generation is the only way out of the run, since fake time never stops by
        // itself.
        if (done_()) {
            record().generation.fetch_add(1);
        } else if (clock_->elapsed() > limit_) {
            ADD_FAILURE() << "the controller never got there";
            record().generation.fetch_add(1);
        }
    }
    // Gives "" on a fresh record, before any state was set.
    std::string state() { return kelvra::current_sharing_state(record()); }
    // Counts whole lines only, after log() has cut the time stamp, so a message with extra text
    // does not count.
    int log_count(const std::string& message) {
        const auto lines = log();
        return static_cast<int>(std::count(lines.begin(), lines.end(), message));
    }
    std::filesystem::path owner_path() { return kelvra::owner_file_path(system_->folders()); }
    // The test's own folder for the machine-wide owner lock (never the machine's /tmp).
    std::filesystem::path machine_folder() const { return root_ / "machine"; }
    // Combines the session folders of the fake system with the test's machine folder; `.local` is
    // the session lock the last lock test checks.
    kelvra::OwnerLockPaths lock_paths() { return kelvra::owner_lock_paths(system_->folders(), machine_folder()); }

    std::shared_ptr<kelvra::testing::FakeSharingClock> clock_ = std::make_shared<kelvra::testing::FakeSharingClock>();
    // Shared with the fake SDK, so a test sets failures and answers here and reads the SDK's
    // counters back.
    std::shared_ptr<FakeSdkScript> script_ = std::make_shared<FakeSdkScript>();
    std::shared_ptr<kelvra::testing::FakeSharingSdk> sdk_ = std::make_shared<kelvra::testing::FakeSharingSdk>(script_);
    std::vector<std::filesystem::path> watcher_folders_;
    std::function<bool()> done_;
    std::chrono::hours limit_{12};
};

TEST_F(SharingController, AnOwnerBringsTheServiceUpRecordsConsentOnceAndShares) {
    // One owner cycle from election to the first "sharing" state.
    run_until([&] { return state() == "sharing"; });

    const auto lines = log();
    const std::vector<std::string> expected = {
        "sdk: this app now shares for the PC (owner)",
        "sdk: using the dayglass API key",
        "sdk: initialized, native Some(\"2.4.1\")",
        "sdk: domain switch n",
        "sdk: consent recorded",
        "sdk: start (new=true)",
        "sdk: starting -> sharing ",
    };
    // Each line is searched from where the previous one was found, so the expected lines must
    // appear in this order while other lines may sit between them.
    auto from = lines.begin();
    for (const std::string& line : expected) {
        from = std::find(from, lines.end(), line);
        ASSERT_NE(from, lines.end()) << "missing or out of order: " << line;
    }
    EXPECT_EQ(sdk_->last_config.api_key, kApiKey);
    EXPECT_EQ(sdk_->last_config.device_name, "Dayglass");
    EXPECT_EQ(sdk_->last_config.app_version, "1.2.3");
    EXPECT_EQ(sdk_->last_config.harvester_name, "Kelvra Windows utilities (dayglass)");
    // The SDK's storage lives under the fake data folder of the test root.
    EXPECT_EQ(sdk_->last_config.storage_dir, root_ / "data" / "Kelvra" / "sdk");
    EXPECT_EQ(script_->consent_devices, std::vector<std::string>{"dev-1"});
    EXPECT_EQ(script_->consent_metadata.at(0),
              (nlohmann::json{{"app", "dayglass"}, {"appVersion", "1.2.3"}, {"consentVersion", 2}, {"locale", "en"}}));
    // The stored record pairs the device, the key's fingerprint and the consent version sent in
    // the metadata, so the second cycle can tell that consent is already done.
    EXPECT_EQ(kelvra::settings_get(shell().settings_store, "shell.consentRecorded"),
              (nlohmann::json{{"deviceId", "dev-1"}, {"key", kelvra::api_key_fingerprint(kApiKey)}, {"version", 2}}));
    const auto owner = kelvra::read_owner_file(owner_path());
    ASSERT_TRUE(owner);
    // 4242 is the pid ShellStart gives the fake process of the application itself.
    EXPECT_EQ(owner->pid, 4242u);
    EXPECT_EQ(owner->app_id, "dayglass");
    EXPECT_EQ(owner->device_id, "dev-1");
    const auto snapshot = kelvra::sharing_snapshot(record());
    EXPECT_EQ(snapshot.status.device_id, "dev-1");
    EXPECT_EQ(snapshot.status.native_version, "2.4.1");
    EXPECT_TRUE(snapshot.integrated);
    EXPECT_EQ(record().last_status_code(), 1);
    // Its generation ended without a stop (as when a newer start replaces it): it shut its client down.
    EXPECT_FALSE(record().client);
    EXPECT_EQ(script_->shutdowns, 1);
    // The info command's "sdk" object shows the same.
    EXPECT_EQ(kelvra::info_json(kelvra::info_snapshot(handle()))["sdk"].dump(),
              R"({"integrated":true,"state":"sharing","detail":null,"owner":null,"deviceId":"dev-1",)"
              R"("nativeVersion":"2.4.1","running":true})");

    // A later owner cycle finds the consent recorded for this device and key.
    run_until([&] { return state() == "sharing"; });
    // Still one device and one log line: the second cycle skipped consent.
    EXPECT_EQ(script_->consent_devices.size(), 1u);
    EXPECT_EQ(log_count("sdk: consent recorded"), 1);
}

TEST_F(SharingController, RetryWaitsDoubleFromFifteenSecondsUpToTenMinutes) {
    // Nine creations fail, each followed by a retry wait, and the tenth succeeds, which stops the
    // run.
    script_->create_failures = 9;
    run_until([&] { return script_->creates > 9; });
    EXPECT_EQ(log_count("sdk: create failed: boom"), 9);
    // 15, 30, 60, 120, 240, 480, 600, 600, 600 s at 80 %; the tenth creation is seen at the next 500 ms step.
    EXPECT_EQ(clock_->elapsed(), 12s + 24s + 48s + 96s + 192s + 384s + 480s + 480s + 480s + 500ms);
    EXPECT_EQ(script_->creates, 10);
}

TEST_F(SharingController, ARetryWaitShowsTheErrorWithItsTranslatedDetail) {
    script_->create_failures = 100;
    // Stops during the wait after the first failure, while the error state is still shown.
    run_until([&] { return script_->creates == 1; });
    const auto status = kelvra::sharing_snapshot(record()).status;
    EXPECT_EQ(status.state, "error");
    // The detail is the translated text with the SDK's error put in its placeholder, not the raw
    // error.
    EXPECT_EQ(status.detail, kelvra::translate_with("shell.sdk.startFailedDetail", {{"error", "boom"}}));
}

TEST_F(SharingController, InitialisationAndConsentFailuresRetry) {
    script_->initialize_failures = 2;
    script_->consent_failures = 1;
    run_until([&] { return state() == "sharing"; });
    EXPECT_EQ(log_count("sdk: initialize failed: no library"), 2);
    EXPECT_EQ(log_count("sdk: consent not recorded: consent api down"), 1);
    // Two failed initialisations and one that succeeded.
    EXPECT_EQ(script_->initializes, 3);
    // 15 and 30 s for the library, 15 s for the consent, each at 80 %.
    EXPECT_EQ(clock_->elapsed(), 12s + 24s + 12s + 500ms);  // sharing is seen at the next 500 ms step
}

TEST_F(SharingController, StatusAnswersSetTheStateAndItsDetail) {
    int checks = 0;
    script_->status = [&]() -> base::Result<nlohmann::json> {
        ++checks;
        // The first answer gives code 1 and the state "sharing"; the second gives code 3 with an
        // error, which leads to "waiting" and the logged detail "no peers".
        if (checks == 1) return nlohmann::json{{"current_status", 1}};
        if (checks == 2) return nlohmann::json{{"current_status", 3}, {"error", "no peers"}};
        // An answer without a status code leaves the state at "waiting", clears its detail and
        // records the code as -1.
        return nlohmann::json{{"raw", "<html>"}};
    };
    run_until([&] { return checks == 3; });
    EXPECT_EQ(log_count("sdk: sharing -> waiting no peers"), 1);
    const auto status = kelvra::sharing_snapshot(record()).status;
    EXPECT_EQ(status.state, "waiting");
    EXPECT_EQ(status.detail, std::nullopt);
    EXPECT_EQ(record().last_status_code(), -1);
    // One flap for leaving "sharing" for "waiting", and 30 s counted as sharing between the first
    // and second checks.
    EXPECT_EQ(record().flaps.load(), 1u);
    EXPECT_EQ(record().sharing_seconds.load(), 30u);
}

TEST_F(SharingController, OnlyTheThirdFailedStatusInARowRestartsTheService) {
    int checks = 0;
    script_->status = [&]() -> base::Result<nlohmann::json> {
        ++checks;
        // fail, fail, answer, fail, fail, fail
        if (checks == 3) return nlohmann::json{{"current_status", 1}};
        if (checks <= 6) return base::Error{"/status: connection refused"};
        return nlohmann::json{{"current_status", 1}};
    };
    run_until([&] { return checks == 7; });
    // Counts 1 and 2 appear twice, once for each run of failures, and count 3 only once, for the
    // one restart.
    EXPECT_EQ(log_count("sdk: status failed (1): /status: connection refused"), 2);
    EXPECT_EQ(log_count("sdk: status failed (2): /status: connection refused"), 2);
    EXPECT_EQ(log_count("sdk: status failed (3): /status: connection refused"), 1);
    EXPECT_EQ(log_count("sdk: local service stopped answering, starting it again"), 1);
    // The restart goes through the service check and start again: two starts in all.
    EXPECT_EQ(script_->starts, 2);
    EXPECT_EQ(log_count("sdk: initialized, native Some(\"2.4.1\")"), 2);
    EXPECT_EQ(state(), "sharing");
}

TEST_F(SharingController, StartAttemptsWhileNotSharingFollowTheBackoffTableAndWakeUps) {
    script_->status = [] { return nlohmann::json{{"current_status", 3}}; };
    // With no new service every attempt after the first stops the old one first, hence four stops
    // for five starts.
    script_->start_is_new = false;  // the service was already running: every next attempt stops it first
    std::vector<std::chrono::milliseconds> start_times;
    int seen_starts = 0;
    run_until([&] {
        if (script_->starts != seen_starts) {
            seen_starts = script_->starts;
            start_times.push_back(clock_->elapsed());
        }
        // The wake is set only once, during the wait after the fourth start: the `< 600s` guard
        // keeps it from being set again after the controller has used it.
        if (seen_starts == 4 && !record().wake.load() && start_times.back() < 600s) {
            record().wake = true;  // a system event during the wait after the fourth start
        }
        return seen_starts == 5;
    });
    // First start at once; then 48 s (1 min at 80 %) and 96 s (2 min) after the last attempt, checked at the
    // 30 s cadence; then 4 min after that (5 min at 80 % = 240 s); the woken one at the next check. Each is
    // seen at the 500 ms step after it.
    ASSERT_EQ(start_times.size(), 5u);
    EXPECT_EQ(start_times[0], 500ms);
    EXPECT_EQ(start_times[1], 60500ms);
    EXPECT_EQ(start_times[2], 180500ms);
    EXPECT_EQ(start_times[3], 420500ms);
    EXPECT_EQ(log_count("sdk: not sharing, start attempt 1 (backoff)"), 1);
    EXPECT_EQ(log_count("sdk: not sharing, start attempt 4 (system event)"), 1);
    // The woken attempt comes at the next 30 s check after 420 s, well before the 240 s backoff
    // would end.
    EXPECT_LT(start_times[4], 420s + 30s + 1s);
    EXPECT_EQ(script_->stops, 4);
    // All five starts, including the woken one, found the service already running.
    EXPECT_EQ(log_count("sdk: start (new=false)"), 5);
}

TEST_F(SharingController, ACrashHoldBackShowsWaitingForAnHourOnce) {
    // One hour of hold-back, which the controller should spend in "waiting" before it tries.
    record().set_crash_hold_back(3600s);
    std::optional<std::chrono::milliseconds> left_waiting;
    run_until([&] {
        // Records the first step at which the state is no longer "waiting", which must fall in the
        // second after the hour.
        if (!left_waiting && state() != "waiting") left_waiting = clock_->elapsed();
        return state() == "sharing";
    });
    EXPECT_EQ(log_count("sdk: held back for 60 min after repeated crashes"), 1);
    ASSERT_TRUE(left_waiting);
    EXPECT_GE(*left_waiting, 3600s);
    EXPECT_LE(*left_waiting, 3601s);
    // Used up by the first run, so the second run starts at once and logs nothing new.
    EXPECT_FALSE(record().crash_hold_back);
    // The hold-back applies once per process.
    run_until([&] { return state() == "sharing"; });
    EXPECT_EQ(log_count("sdk: held back for 60 min after repeated crashes"), 1);
}

TEST_F(SharingController, ADelegateNamesTheOwnerRecordsConsentForItsDeviceAndTakesOverWhenItEnds) {
    // Another application holds the owner lock and has published its record.
    kelvra::testing::FakeSharingClock other_clock;
    // A separate clock, so the other holder's lock does not run on the controller's clock.
    std::optional<kelvra::OwnerLock> other = kelvra::try_become_owner(lock_paths(), other_clock);
    ASSERT_TRUE(other);
    // A live process 900 makes the old owner record name a running process, which the new owner
    // then waits for.
    system_->fake_processes().put_process(900, "/opt/other/other");
    // The other owner's record has no device id yet, so there is no device to record consent for.
    kelvra::write_owner_file(owner_path(), kelvra::OwnerInfo{"other", "Other App", 900, std::nullopt, 1});

    std::optional<std::chrono::milliseconds> delegated_at;
    run_until([&] {
        if (!delegated_at && state() == "delegated") delegated_at = clock_->elapsed();
        // Once delegated for a while, the owner learns its device id; later it ends.
        if (clock_->elapsed() == 25s) {
            kelvra::write_owner_file(owner_path(), kelvra::OwnerInfo{"other", "Other App", 900, "owner-dev", 2});
        }
        // Releasing the other holder's lock lets this controller win the next election and take
        // over.
        if (clock_->elapsed() == 60s) other.reset();
        return state() == "sharing";
    });
    EXPECT_EQ(log_count("sdk: sharing is handled by Other App"), 1);
    EXPECT_EQ(log_count("sdk: consent recorded (for the shared device)"), 1);
    // First for the owner's device while delegated, then for this device once it owns sharing
    // itself.
    ASSERT_EQ(script_->consent_devices.size(), 2u);
    EXPECT_EQ(script_->consent_devices[0], "owner-dev");
    EXPECT_EQ(script_->consent_devices[1], "dev-1");
    EXPECT_EQ(delegated_at, 10500ms);  // one 10 s election attempt, seen at the next step
    // The old record names a process that still runs: the new owner waits for it first.
    EXPECT_EQ(log_count("sdk: waiting for the previous owner (Other App, pid 900) to exit"), 1);
    // The change from "delegated" to "starting" counts as one handover.
    EXPECT_EQ(record().handovers.load(), 1u);
    // The owner file now names this process.
    EXPECT_EQ(kelvra::read_owner_file(owner_path())->pid, 4242u);
}

TEST_F(SharingController, ADelegateWhoseOwnerHasNoDeviceIdRecordsNothing) {
    kelvra::testing::FakeSharingClock other_clock;
    auto other = kelvra::try_become_owner(lock_paths(), other_clock);
    ASSERT_TRUE(other);
    run_until([&] { return clock_->elapsed() >= 60s; });
    EXPECT_EQ(state(), "delegated");
    EXPECT_EQ(kelvra::sharing_snapshot(record()).status.owner, std::nullopt);
    EXPECT_EQ(log_count("sdk: sharing is handled by another Kelvra app"), 1);
    // A delegate never creates an SDK client.
    EXPECT_EQ(script_->creates, 0);
}

TEST_F(SharingController, AMachineLockThatIsNoRegularFileGivesWayToTheSessionLockAndIsSaidOnce) {
    const auto planted = machine_folder() / "kelvra-sharing-owner.lock";
    // A FIFO at the machine lock's path stands for a lock file that cannot be used.
    ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
    run_until([&] { return state() == "sharing"; });
    // The second run must not repeat the warning: it is logged once per process, while both runs
    // become owner through the session lock.
    run_until([&] { return state() == "sharing"; });
    EXPECT_EQ(log_count("sdk: owner lock " + planted.string() + " cannot be used (not a regular file)"), 1);
    EXPECT_EQ(log_count("sdk: this app now shares for the PC (owner)"), 2);
    EXPECT_TRUE(std::filesystem::exists(lock_paths().local));
}

TEST_F(SharingController, SystemEventsWakeOnlyAControllerThatIsTrying) {
    const struct {
        const char* state;
        bool wakes;
    } cases[] = {{"starting", true}, {"waiting", true}, {"error", true}, {"sharing", false}, {"delegated", false}, {"off", false}};
    for (const auto& c : cases) {
        record().wake = false;
        kelvra::set_sharing_state(record(), c.state, std::nullopt);
        kelvra::on_system_event(handle(), kelvra::SystemEvent::NetworkChange);
        EXPECT_EQ(record().wake.load(), c.wakes) << c.state;
    }
    EXPECT_EQ(log_count("sdk: NetworkChange, retrying now"), 3);
}

TEST_F(SharingController, AStopShutsTheClientDownForgetsItsRecordAndQueuesNoReport) {
    // The stop comes while the controller waits, as a revoke does.
    run_until([&] {
        if (state() != "sharing") return false;
        // Moves past the report delay so that "sharing" becomes the last reported state before the
        // stop.
        clock_->advance(120s);
        kelvra::report_sharing_state(record());  // sharing is the last reported state
        kelvra::stop_sharing(handle(), record());
        return true;
    });
    EXPECT_EQ(script_->shutdowns, 1);
    EXPECT_EQ(state(), "off");
    // The record named this process, so the stop deletes it.
    EXPECT_FALSE(std::filesystem::exists(owner_path()));
    EXPECT_FALSE(record().client);
    clock_->advance(300s);
    // 300 s later there is still no event: the stop's change to "off" is never reported.
    EXPECT_FALSE(kelvra::report_sharing_state(record()));
}

TEST_F(SharingController, AStopLeavesAnotherOwnersRecordAlone) {
    kelvra::write_owner_file(owner_path(), kelvra::OwnerInfo{"other", "Other", 900, std::nullopt, 1});
    // The stop must bump the generation even with no controller running.
    const auto generation = record().generation.load();
    kelvra::stop_sharing(handle(), record());
    EXPECT_TRUE(std::filesystem::exists(owner_path()));
    EXPECT_EQ(record().generation.load(), generation + 1);
    EXPECT_EQ(state(), "off");
    // The state was already off, so nothing counts as a change.
    EXPECT_EQ(record().changes.load(), 0u);
}

TEST_F(SharingController, AStopReturnsAfterFiveSecondsWhateverTheLibraryDoes) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::chrono::steady_clock::duration took{};
    run_until([&] {
        if (state() != "sharing") return false;
        // The shutdown blocks until the test releases it, so only the stop's own time limit can
        // end the wait.
        script_->on_shutdown = [released] { released.wait(); };
        const auto before = std::chrono::steady_clock::now();
        kelvra::stop_sharing(handle(), record());
        took = std::chrono::steady_clock::now() - before;
        return true;
    });
    // Measured in real time: a little under 5 s for the limit, up to 8 s for a busy machine.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    EXPECT_EQ(state(), "off");
    // Releases the blocked shutdown so its thread can finish before the fixture goes away.
    release->set_value();
}

TEST(Jitter, StretchesTo80To120PercentByTheNanosecondsOfTheSecond) {
    const struct {
        std::int64_t nanos;
        std::uint64_t seconds;
        std::chrono::milliseconds expected;
    } cases[] = {
        {0, 60, 48s},
        {40, 60, 72s},
        {41, 60, 48s},
        {1'000'000'001, 60, 48600ms},  // 1 ns into the next second
        {1, 15, 12150ms},
        {-5, 60, 48s},                  // before 1970
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kelvra::jittered(c.seconds, std::chrono::nanoseconds(c.nanos)), c.expected) << c.nanos;
    }
}

// Fixed expected fingerprints of eight hex digits; the consent record stores this value, so
// changing the function makes the recorded consent on existing machines look stale.
TEST(ConsentKey, IsTheUpperHalfOfFnv1a) {
    EXPECT_EQ(kelvra::api_key_fingerprint(""), "cbf29ce4");
    EXPECT_EQ(kelvra::api_key_fingerprint("a"), "af63dc4c");
    EXPECT_EQ(kelvra::api_key_fingerprint("foobar"), "85944171");
}

}  // namespace

namespace {

// Real threads and the real clock: a second start ends the first controller, which gives up the owner lock at
// its next 500 ms step, and the new one takes it.
class SharingRestart : public SharingController {
protected:
    // Replaces the parent's SetUp: the fake clock is not attached, so the record and the
    // controllers run on real time, and the watcher callback ignores its folder.
    void SetUp() override {
        start({"/opt/dayglass/dayglass"});
        std::filesystem::create_directories(machine_folder());
        handle().manage<kelvra::SharingServices>(kelvra::SharingServices{
            sdk_, [](const std::filesystem::path&) { return base::Status{}; }, machine_folder()});
    }
    // Whether the owner lock is free, which means no controller holds it any more.
    bool lock_free() {
        // Takes the owner lock with a throwaway clock; success means no controller holds it now.
        kelvra::testing::FakeSharingClock quick;
        return kelvra::try_become_owner(lock_paths(), quick).has_value();
    }
    int shutdowns() {
        // Controllers run on threads of their own here and change the script's counters, so reads
        // take the script's lock.
        std::lock_guard lock(script_->lock);
        return script_->shutdowns;
    }
    // Waits in real time, with a generous limit for a busy machine.
    template <class F>
    static bool eventually(F condition) {
        // 60 s rather than wait_until's 10 s, as these waits span whole controller handovers.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

TEST_F(SharingRestart, ASecondStartTakesOverFromTheFirstController) {
    kelvra::start_sharing(handle(), record());
    ASSERT_TRUE(wait_until([&] { return state() == "sharing"; }));
    kelvra::start_sharing(handle(), record());
    // Two owner lines show that the second controller became owner after the first one let the
    // lock go.
    ASSERT_TRUE(wait_until([&] { return log_count("sdk: this app now shares for the PC (owner)") == 2; }));
    ASSERT_TRUE(wait_until([&] { return state() == "sharing"; }));
    EXPECT_TRUE(record().listener_registered.load());
    EXPECT_EQ(shutdowns(), 1);  // the replaced controller shut its client down
    // The old owner record names this same process, so the new controller does not wait for it to
    // exit.
    EXPECT_EQ(log_count("sdk: waiting for the previous owner (Dayglass, pid 4242) to exit"), 0);

    kelvra::stop_sharing(handle(), record());
    EXPECT_EQ(state(), "off");
    EXPECT_TRUE(wait_until([&] { return lock_free(); }));
}

TEST_F(SharingRestart, ARevokeThenAnAcceptWhileTheStopStillWaitsEndsSharing) {
    kelvra::start_sharing(handle(), record());
    ASSERT_TRUE(eventually([&] { return state() == "sharing"; }));

    // The library's shutdown is slow: the revoke's stop waits for it, and meanwhile the user agrees again.
    auto began = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    {
        std::lock_guard lock(script_->lock);
        script_->on_shutdown = [began, released, once = std::make_shared<std::atomic<bool>>(false)] {
            // Only the first shutdown blocks; later shutdowns, from the replaced controller or the
            // final stop, return at once.
            if (once->exchange(true)) return;
            began->set_value();
            released.wait();
        };
    }
    // The stop runs on its own thread because it blocks inside the slow shutdown.
    std::thread revoke([&] { kelvra::stop_sharing(handle(), record()); });
    EXPECT_TRUE(dayglass::testing::wait_ready(began->get_future(), "the library's slow shutdown"));
    // The accept comes while the revoke is still waiting, and the later start must win over the
    // earlier stop.
    kelvra::start_sharing(handle(), record());
    release->set_value();
    revoke.join();

    // The revoke's stop must not have set "off" after the newer start.
    EXPECT_NE(state(), "off");
    ASSERT_TRUE(eventually([&] { return state() == "sharing"; })) << state();
    EXPECT_EQ(log_count("sdk: this app now shares for the PC (owner)"), 2);
    kelvra::stop_sharing(handle(), record());
    EXPECT_EQ(state(), "off");
    EXPECT_TRUE(eventually([&] { return lock_free(); }));
}

}  // namespace
