// The process-wide analytics operations once the handle is published (one process per test file: the
// handle is set once).
#include "kelvra/analytics.hpp"
#include "kelvra/analytics/init.hpp"
#include "kelvra/service_config.hpp"

#include "platform/testing/fake_system.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

using json = nlohmann::json;

// Runs as one sequence because the handle can be set only once per process.
TEST(AnalyticsHandle, OffUntilSetUpThenEveryOperationReachesTheHandle) {
    testing::TempFolder root;
    platform::testing::FakeFolders folders;
    folders.set(platform::testing::FakeFolders::under(root.path()));
    const AnalyticsInitArgs args{root / "data", "0.3.1", "dayglass", false, false};

    // Before set-up: everything is dropped.
    track_event("tab_viewed", {{"tab", "today"}});
    // The mark is dropped before set-up too, so consent_screen_seconds stays empty after set-up
    // until it is marked again.
    mark_consent_shown();
    EXPECT_FALSE(consent_screen_seconds());
    EXPECT_FALSE(web_analytics_config());
    EXPECT_FALSE(analytics_state());
    EXPECT_FALSE(analytics_key_configured());
    // Without a project key, set-up is refused and no data folder is created.
    EXPECT_FALSE(analytics_init(args, folders));  // no key in the build
    EXPECT_FALSE(std::filesystem::exists(root / "data"));

    ServiceConfig values;
    values.analytics_project_key = "phc_secret";
    values.analytics_ingest_url = "http://127.0.0.1:1/";
    // Publishing a configuration with a key is what makes set-up possible.
    publish_service_config(std::move(values));
    EXPECT_TRUE(analytics_key_configured());
    const std::optional<AnalyticsInit> init = analytics_init(args, folders);
    ASSERT_TRUE(init);
    EXPECT_FALSE(analytics_init(args, folders)) << "a second set-up is refused";
    EXPECT_TRUE(std::filesystem::exists(root / "data" / "analytics-state.json"));

    set_super_property("ui_language", "de");
    // Properties whose names begin with '$' are stored but never reach the web configuration's
    // props.
    set_super_property("$private", 1);
    const std::optional<json> config = web_analytics_config();
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)["distinctId"], init->install_id);
    // The trailing slash of the ingest address is dropped.
    EXPECT_EQ((*config)["host"], "http://127.0.0.1:1");
    EXPECT_EQ((*config)["key"], "phc_secret");
    EXPECT_EQ((*config)["props"]["ui_language"], "de");
    EXPECT_EQ((*config)["props"]["app_id"], "dayglass");
    for (const auto& [key, value] : (*config)["props"].items()) EXPECT_FALSE(key.starts_with('$')) << key;

    EXPECT_FALSE(consent_screen_seconds());
    mark_consent_shown();
    // Marking right before asking gives 0 whole seconds.
    EXPECT_EQ(consent_screen_seconds(), 0u);

    record_autostart_state("disabledInWindows");
    EXPECT_EQ(analytics_state()->autostart_state, "disabledInWindows");
    update_analytics_state([](AnalyticsState& state) { state.device_id_sent = "dev-1"; });
    // The change is written to the state file at once, so reading the file back shows it.
    EXPECT_EQ(load_analytics_state(root / "data" / "analytics-state.json")->device_id_sent, "dev-1");

    track_event("app_quit", {{"source", "tray"}});
    // Nobody listens at the ingest address: the exit flush gives up within its limit and keeps the event.
    EXPECT_FALSE(flush_at_exit(std::chrono::milliseconds(300)));
    const json saved = json::parse(testing::read_bytes(root / "data" / "analytics-queue.json"));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["event"], "app_quit");
    EXPECT_EQ(saved[0]["properties"]["ui_language"], "de");
}

}  // namespace
}  // namespace kelvra
