// The product's hooks and dispatcher inside a headless application with the shell's state registered.
#include "dayglass/app.hpp"

#include "dayglass/dates.hpp"
#include "dayglass/day_file.hpp"
#include "dayglass/tracker_state.hpp"
#include "kelvra/consent.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/shell_config.hpp"
#include "platform/testing/fake_system.hpp"
#include "webshell/headless.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace dayglass {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;

// The application's data folder, removed once every test has run.
std::filesystem::path data_folder() {
    return std::filesystem::path(::testing::TempDir()) / ("dayglass-adapter-" + std::to_string(::getpid()));
}

// One application for the whole binary. It is never destroyed: the tracker thread it starts keeps using it
// until the process ends, as it does in the product. Nothing is in front, so the tracker charges nothing and
// writes no day file of its own.
struct Running {
    std::filesystem::path data;
    std::shared_ptr<platform::testing::FakeSystem> system = std::make_shared<platform::testing::FakeSystem>();
    webshell::App* app = nullptr;
    std::optional<webshell::AppHandle> handle;
    std::promise<int> exit_code;

    Running() {
        data = data_folder();
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(data);
        system->fake_clock().set(1'742'475'600);  // 2025-03-20 13:00 UTC

        webshell::Builder builder;
        builder.backend(webshell::Backend::Headless);
        builder.manage<kelvra::ShellPlatform>(kelvra::ShellPlatform{system});
        builder.manage<kelvra::Shell>(
            data, kelvra::SettingsLoad{data / "settings.json", {}, std::nullopt},
            kelvra::ConsentLoad{data / "consent.json", kelvra::ConsentRecord{2, 1'700'000'000, "terms", "en"}, {}});
        builder.commands(app_invoke_handler).setup(app_setup);
        auto built = builder.build(webshell::AppConfig{});
        if (!built) {
            ADD_FAILURE() << built.error();
            return;
        }
        app = new webshell::App(std::move(*built));
        handle.emplace(app->handle());
        std::thread([this] { exit_code.set_value(app->run(on_run_event)); }).detach();
    }

    // The application, once a test has asked for it.
    static Running*& instance() {
        static Running* running = nullptr;
        return running;
    }
    static Running& get() {
        if (instance() == nullptr) instance() = new Running();
        return *instance();
    }

    webshell::HeadlessDriver& driver() { return *webshell::HeadlessDriver::of(*handle); }

    webshell::Answer call(std::string_view command, json args = json::object()) {
        auto answer = driver().invoke("main", command, std::move(args));
        if (answer.wait_for(10s) != std::future_status::ready) return base::Error{"no answer"};
        return answer.get();
    }

    // The exact text the page's pending call is settled with.
    std::string call_text(std::string_view command) {
        auto answer = driver().invoke_text("main", command);
        if (answer.wait_for(10s) != std::future_status::ready) return "no answer";
        return answer.get();
    }

    TrackerState* state() { return handle->try_state<TrackerState>(); }
};

// The tracker runs on until the process ends, and at every new day of its free-running clock it notes the date in
// settings.json. Without consent it does nothing at all: consent is withdrawn (in memory only) and one loop of the
// tracker awaited before the data folder goes, so that nothing writes it again.
class RemoveDataFolder : public ::testing::Environment {
public:
    void TearDown() override {
        if (Running* running = Running::instance(); running != nullptr && running->handle) {
            running->handle->state<kelvra::Shell>().consent_store.clear();
            platform::testing::FakeClock& clock = running->system->fake_clock();
            const std::uint64_t slept = clock.sleeps();
            for (int i = 0; i < 1000 && clock.sleeps() <= slept; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_GT(clock.sleeps(), slept) << "the tracker did not finish its tick within 10 s";
        }
        std::filesystem::remove_all(data_folder());
    }
};
[[maybe_unused]] ::testing::Environment* const remove_data_folder =
    ::testing::AddGlobalTestEnvironment(new RemoveDataFolder);

// Member names of an object, in order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

class AppAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(run().app, nullptr);
        // The setup hook runs when the loop is ready; wait for the state it registers.
        for (int i = 0; i < 500 && run().state() == nullptr; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_NE(run().state(), nullptr);
        // Commands come from the page of a window.
        if (!run().handle->window("main")) {
            webshell::WindowConfig window;
            window.label = "main";
            ASSERT_TRUE(run().handle->create_window(std::move(window)));
        }
    }
    static Running& run() { return Running::get(); }
};

// The tracker's clock runs free, so the day may turn at any tick: today is the clock's date when it is asked.
TEST_F(AppAdapter, ReadingCommandsAnswerTheirSummaries) {
    auto clock_date = [] { return format_date(run().system->fake_clock().local_now().date); };
    const std::string before = clock_date();
    const auto today = run().call("get_today");
    const std::string after = clock_date();
    ASSERT_TRUE(today) << today.error();
    ASSERT_TRUE((*today)["date"].is_string());
    EXPECT_GE((*today)["date"].get<std::string>(), before);
    EXPECT_LE((*today)["date"].get<std::string>(), after);
    EXPECT_EQ((*today)["hours"].size(), 24u);
    const auto week = run().call("get_week");
    ASSERT_TRUE(week) << week.error();
    EXPECT_EQ((*week)["days"].size(), 7u);
    const auto seen = run().call("seen_apps");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_TRUE(seen->is_array());
}

TEST_F(AppAdapter, SummariesReachThePageWithTheirMembersInTheirDeclaredOrder) {
    const auto today = nlohmann::ordered_json::parse(run().call_text("get_today"));
    ASSERT_EQ(today["ok"], true) << today.dump();
    EXPECT_THAT(keys_of(today["value"]),
                ElementsAre("date", "totalSecs", "hours", "currentHour", "apps", "usualByNow", "paused",
                            "countingUnavailable", "countingUnavailableCause"));
    const auto week = nlohmann::ordered_json::parse(run().call_text("get_week"));
    ASSERT_EQ(week["ok"], true) << week.dump();
    EXPECT_THAT(keys_of(week["value"]), ElementsAre("days", "apps", "dailyAvg"));
    EXPECT_THAT(keys_of(week["value"]["days"][0]), ElementsAre("date", "totalSecs"));
}

TEST_F(AppAdapter, ArgumentsAreCheckedBeforeAnythingChanges) {
    const json bad[] = {json::object(), {{"paused", "yes"}}, {{"paused", nullptr}}};
    for (const auto& args : bad) EXPECT_FALSE(run().call("set_paused", args)) << args.dump();
    for (const json& days : {json(-1), json(2.5), json("30")}) {
        EXPECT_FALSE(run().call("set_retention", {{"days", days}})) << days.dump();
    }
    auto& shell = run().handle->state<kelvra::Shell>();
    EXPECT_FALSE(kelvra::settings_get(shell.settings_store, "paused"));
    EXPECT_FALSE(kelvra::settings_get(shell.settings_store, "retentionDays"));

    const auto paused = run().call("set_paused", {{"paused", true}});
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ(*paused, true);
    EXPECT_EQ(kelvra::settings_get(shell.settings_store, "paused"), json(true));
    EXPECT_EQ(*run().call("set_paused", {{"paused", false}}), false);
    EXPECT_EQ(*run().call("set_retention", {{"days", 3}}), nullptr);
    EXPECT_EQ(kelvra::settings_get(shell.settings_store, "retentionDays"), json(7));
    EXPECT_TRUE(run().driver().wait_for_emit("dayglass://update", 5s));
}

TEST_F(AppAdapter, OtherNamesAreLeftToTheShell) {
    const auto answer = run().call("get_todax");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), webshell::unknown_command_text("get_todax"));
}

TEST_F(AppAdapter, ShellHooksReachTheTracker) {
    ASSERT_TRUE(run().call("set_retention", {{"days", 30}}));
    kelvra::ShellConfig config;
    set_shell_hooks(config);
    ASSERT_TRUE(config.menu_hook && config.consent_hook && config.daily_props_hook && config.language_hook);
    (*config.menu_hook)(*run().handle, "pause");
    auto& shell = run().handle->state<kelvra::Shell>();
    EXPECT_EQ(kelvra::settings_get(shell.settings_store, "paused"), json(true));
    (*config.menu_hook)(*run().handle, "pause");
    EXPECT_EQ(kelvra::settings_get(shell.settings_store, "paused"), json(false));
    const nlohmann::ordered_json props = (*config.daily_props_hook)(*run().handle);
    EXPECT_THAT(keys_of(props), ElementsAre("tracking_paused", "retention_days", "ignored_apps_count", "idle_limit_min",
                                            "tracked_min_today", "apps_today"));
    EXPECT_EQ(props["retention_days"], 30);
    (*config.language_hook)(*run().handle);
    EXPECT_NE(shell.tray_tooltip.get(), "");
}

// Runs last in this binary: the application ends here. The tracker's fake clock runs on with every tick, so
// "today" is whatever date the record has when the change is made; a day is passed first, so that it is never
// the date the clock started at.
TEST_F(AppAdapter, ZExitSavesTodaysRecord) {
    TrackerState& s = *run().state();
    auto record_date = [&] {
        std::lock_guard lock(s.mutex);
        return s.date;
    };
    const Date started = record_date();
    run().system->fake_clock().advance(24 * 3600);
    for (int i = 0; i < 1000 && record_date() == started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(record_date(), started) << "the tracker did not reach the next day within 10 s";

    Date today;
    {
        std::lock_guard lock(s.mutex);
        today = s.date;
        s.day.hours[13] += 6;
        s.day.apps["x.exe"] = {"X", 6};
        s.dirty = true;
    }
    run().handle->exit(0);
    auto code = run().exit_code.get_future();
    ASSERT_EQ(code.wait_for(10s), std::future_status::ready);
    const Day saved = read_day_file(run().data / "days" / (format_date(today) + ".json"));
    ASSERT_EQ(saved.apps.count("x.exe"), 1u) << "the record of " << format_date(today) << " was not saved";
    EXPECT_EQ(saved.apps.at("x.exe").secs, 6u);
}

}  // namespace
}  // namespace dayglass
