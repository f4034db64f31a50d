/*
 * Tests the analytics state file format, the checks on the ingest host, and how build_analytics
 * makes or reuses the install identity from the data folder. They also cover the super properties
 * sent with events and the helpers that turn Linux system readings into those properties. State
 * parsing is checked both for what it accepts and for a list of texts it must refuse; writing is
 * checked against an exact text and a round trip. The AnalyticsBuild fixture points FakeFolders at
 * a temporary root and builds with a fixed key and host, varying only the clock and the app
 * version.
 */
#include "kelvra/analytics/init.hpp"
#include "kelvra/analytics/state.hpp"
#include "kelvra/analytics/system_facts.hpp"

#include "platform/testing/fake_system.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

using json = nlohmann::json;
using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;

// An empty object gives the default state. Keys may come in any order, unknown top-level keys are
// skipped, the leading bytes and the spaces around the object are accepted, and a null
// installer_name reads as unset.
TEST(AnalyticsState, ReaderTakesKeysInAnyOrderAndRefusesWhatIsNotTheState) {
    const std::optional<AnalyticsState> empty = parse_analytics_state("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, AnalyticsState{});

    const std::optional<AnalyticsState> full = parse_analytics_state(
        "\xEF\xBB\xBF {\"hang_log_len\": 9, \"campaign\": {\"token\": \"abc123\"}, \"installed_at\": 1700000000,"
        " \"unknown\": [1], \"autostart_state\": \"on\", \"installer_name\": null, \"last_daily\": \"2026-12-14\"} \n");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->installed_at, 1700000000u);
    EXPECT_EQ(full->hang_log_len, 9u);
    EXPECT_EQ(full->campaign, (Campaign{"abc123", std::nullopt}));
    EXPECT_EQ(full->autostart_state, "on");
    EXPECT_EQ(full->last_daily, "2026-12-14");
    EXPECT_FALSE(full->installer_name);

    // Each of these must be refused as a whole: repeated keys at any depth, wrong types, negative
    // or fractional numbers, null where a string is required, an unknown key inside campaign, text
    // after the object, a non-object, empty input, and a string with bad bytes.
    for (const char* bad : {
             R"({"installed_at": 1, "installed_at": 2})",
             R"({"campaign": {"token": "a", "token": "b"}})",
             R"({"installed_at": "1"})",
             R"({"installed_at": -1})",
             R"({"installed_at": 1.5})",
             R"({"app_version": null})",
             R"({"campaign": {"campaign": "x"}})",
             R"({"campaign": "abc"})",
             R"({"identified_web": 5})",
             R"({} x)",
             R"({}{})",
             R"([])",
             "",
             "{\"app_version\": \"\xff\"}",
         }) {
        EXPECT_FALSE(parse_analytics_state(bad)) << bad;
    }
}

// Keys are written in one fixed order with two-space indents; an unset last_daily is written as an
// empty string, while unset optional fields are written as null, and the text parses back to an
// equal state.
TEST(AnalyticsState, WriterKeepsTheTableOrderAndReadsBack) {
    AnalyticsState state;
    state.installed_at = 1700000000;
    state.app_version = "0.3.1";
    state.campaign = Campaign{"abcdef123", "spring"};
    state.crash_log_len = 12;
    state.device_id_sent = "dev";
    EXPECT_EQ(analytics_state_text(state),
              "{\n"
              "  \"installed_at\": 1700000000,\n"
              "  \"app_version\": \"0.3.1\",\n"
              "  \"last_daily\": \"\",\n"
              "  \"installer_name\": null,\n"
              "  \"campaign\": {\n"
              "    \"token\": \"abcdef123\",\n"
              "    \"campaign\": \"spring\"\n"
              "  },\n"
              "  \"crash_log_len\": 12,\n"
              "  \"hang_log_len\": 0,\n"
              "  \"autostart_state\": null,\n"
              "  \"device_id_sent\": \"dev\",\n"
              "  \"identified_web\": null\n"
              "}");
    EXPECT_EQ(parse_analytics_state(analytics_state_text(state)), state);
}

// Only whole days count: 3 days and 5 seconds after install give 3, and a clock before
// installed_at gives 0 rather than a negative count.
TEST(AnalyticsState, DaysSinceInstallNeverGoesNegative) {
    AnalyticsState state;
    state.installed_at = 1'000'000;
    EXPECT_EQ(days_since_install(state, 1'000'000 + 3 * 86400 + 5), 3u);
    EXPECT_EQ(days_since_install(state, 999'000), 0u);
}

// Spaces and trailing slashes are cut while a path is kept; only http and https schemes are
// accepted, and a bare host name is refused.
TEST(AnalyticsInit, IngestHostIsTrimmedAndMustBeHttp) {
    EXPECT_EQ(ingest_host("  https://eu.example.test///  "), "https://eu.example.test");
    EXPECT_EQ(ingest_host("http://127.0.0.1:9/x/"), "http://127.0.0.1:9/x");
    EXPECT_FALSE(ingest_host(""));
    EXPECT_FALSE(ingest_host("ftp://host"));
    EXPECT_FALSE(ingest_host("eu.example.test"));
}

class AnalyticsBuild : public ::testing::Test {
protected:
    // The folders that build_analytics is given all lie under the temporary root, as does the data
    // folder.
    AnalyticsBuild() { folders_.set(platform::testing::FakeFolders::under(root_.path())); }

    // The key is passed with spaces around it and the host with a trailing slash;
    // FirstStartMakesTheIdentity shows both trimmed on the handle.
    std::optional<BuiltAnalytics> build(std::uint64_t now, std::string version = "0.3.1") {
        return build_analytics(AnalyticsInitArgs{data(), std::move(version), "dayglass", true, false}, " phc_key ",
                               "http://127.0.0.1:1/", folders_, now, SystemFacts{});
    }
    std::filesystem::path data() const { return root_ / "data-folder"; }

    TempFolder root_;
    platform::testing::FakeFolders folders_;
};

// A first build writes a 36-character install id to the data folder and records now as
// installed_at; a second build on the same folders reuses the id and reports the machine as seen
// before.
TEST_F(AnalyticsBuild, FirstStartMakesTheIdentity) {
    auto built = build(1'700'000'000);
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->init.install_id_new);
    EXPECT_FALSE(built->init.machine_seen_before);
    EXPECT_FALSE(built->init.updated_from);
    EXPECT_EQ(read_bytes(data() / "install-id"), built->init.install_id);
    EXPECT_EQ(built->init.install_id.size(), 36u);
    EXPECT_EQ(built->handle->distinct_id, built->init.install_id);
    EXPECT_EQ(built->handle->project_key, "phc_key");
    EXPECT_EQ(built->handle->host, "http://127.0.0.1:1");
    EXPECT_EQ(built->handle->state().installed_at, 1'700'000'000u);
    EXPECT_EQ(built->handle->state().app_version, "0.3.1");

    auto again = build(1'700'000'100);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->init.install_id_new);
    EXPECT_TRUE(again->init.machine_seen_before);
    EXPECT_EQ(again->init.install_id, built->init.install_id);
}

// State left by 0.3.0 makes a 0.3.1 build report updated_from; once that state is saved with the
// new version, the next build reports none.
TEST_F(AnalyticsBuild, UpdatedFromOnlyAtTheFirstStartOfANewVersion) {
    std::filesystem::create_directories(data());
    write_bytes(data() / "analytics-state.json", R"({"installed_at": 5, "app_version": "0.3.0"})");
    auto built = build(1'700'000'000);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->init.updated_from, "0.3.0");
    built->handle->save_state();
    auto next = build(1'700'000'100);
    EXPECT_FALSE(next->init.updated_from);
}

// A valid id is trimmed of its line ending in memory but the file is left byte for byte, and the
// stored installed_at is kept. An id that is not a UUID is replaced and written back, and
// installed_at restarts at now.
TEST_F(AnalyticsBuild, InstallIdIsKeptAsWrittenOrReplacedWhenNotAUuid) {
    std::filesystem::create_directories(data());
    write_bytes(data() / "analytics-state.json", R"({"installed_at": 5})");
    write_bytes(data() / "install-id", "0E7F4A4C-1B2D-4E5F-8A9B-0C1D2E3F4A5B\r\n");
    auto kept = build(1'700'000'000);
    EXPECT_EQ(kept->init.install_id, "0E7F4A4C-1B2D-4E5F-8A9B-0C1D2E3F4A5B");
    EXPECT_FALSE(kept->init.install_id_new);
    EXPECT_EQ(read_bytes(data() / "install-id"), "0E7F4A4C-1B2D-4E5F-8A9B-0C1D2E3F4A5B\r\n");
    EXPECT_EQ(kept->handle->state().installed_at, 5u);

    write_bytes(data() / "install-id", "not a uuid");
    auto replaced = build(1'700'000'000);
    EXPECT_TRUE(replaced->init.install_id_new);
    EXPECT_EQ(read_bytes(data() / "install-id"), replaced->init.install_id);
    EXPECT_EQ(replaced->handle->state().installed_at, 1'700'000'000u);  // a new identity starts again
}

// The state with a repeated key is refused and rebuilt from now; the queue keeps only the two
// entries that are objects with an event; the binary install id is replaced. None of this makes
// the build fail.
TEST_F(AnalyticsBuild, DamagedFilesNeverStopTheStart) {
    std::filesystem::create_directories(data());
    write_bytes(data() / "analytics-state.json", R"({"installed_at": 1, "installed_at": 2})");
    write_bytes(data() / "analytics-queue.json", "[{\"event\": \"a\"}, 5, {\"no\": 1}, {\"event\": \"b\"}]");
    write_bytes(data() / "install-id", std::string("\0\xff", 2));
    auto built = build(1'700'000'000);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->handle->state().installed_at, 1'700'000'000u);
    built->handle->with_queue([](const EventQueue& queue) {
        EXPECT_EQ(queue.events.size(), 2u);
        EXPECT_FALSE(queue.dirty);
    });
}

// A key that is blank after trimming, or a host without an http scheme, gives no analytics, and
// the data folder is not even created.
TEST_F(AnalyticsBuild, NoKeyOrNoUsableHostLeavesAnalyticsOffAndTouchesNothing) {
    EXPECT_FALSE(build_analytics(AnalyticsInitArgs{data(), "0.3.1", "dayglass", false, false}, "  ", "https://x",
                                 folders_, 1, SystemFacts{}));
    EXPECT_FALSE(build_analytics(AnalyticsInitArgs{data(), "0.3.1", "dayglass", false, false}, "phc", "x", folders_,
                                 1, SystemFacts{}));
    EXPECT_FALSE(std::filesystem::exists(data()));
}

// Some facts go out under both a plain and a $-prefixed name. With empty facts and state, unknown
// readings and campaign fields are left out instead of being set to null.
TEST(AnalyticsInit, SuperPropertiesInTheirLinuxForms) {
    SystemFacts facts;
    facts.os_version = "debian 12";
    facts.os_build = "6.1.0-13-amd64";
    facts.arch = "x64";
    facts.locale = "de-DE";
    facts.timezone = "Europe/Berlin";
    facts.utc_offset_min = 60;
    facts.ram_total_gb = 16;
    AnalyticsState state;
    // A campaign with a token but no name gives install_token and a null install_campaign.
    state.campaign = Campaign{"abcdef", std::nullopt};
    state.device_id_sent = "dev-1";
    const json props = initial_super_properties(facts, AnalyticsInitArgs{"/x", "0.3.1", "dayglass", true, true}, "m-1", state);
    EXPECT_EQ(props, json::parse(R"({
        "$os": "Linux", "os_build": "6.1.0-13-amd64", "os_version": "debian 12", "$os_version": "debian 12",
        "arch": "x64", "locale": "de-DE", "$locale": "de-DE", "timezone": "Europe/Berlin", "utc_offset_min": 60,
        "ram_total_gb": 16, "has_battery": null, "app_id": "dayglass", "app_version": "0.3.1",
        "$app_name": "dayglass", "$app_version": "0.3.1", "machine_id": "m-1", "launched_from_autostart": true,
        "$lib": "kelvra-linux", "$lib_version": "0.3.1", "kelvra_device_id": "dev-1", "install_token": "abcdef",
        "install_campaign": null})"));

    const json bare = initial_super_properties(SystemFacts{}, AnalyticsInitArgs{"/x", "1", "a", false, true}, "m", {});
    for (const char* absent : {"os_build", "os_version", "locale", "timezone", "ram_total_gb", "kelvra_device_id",
                               "install_token", "install_campaign", "windows_major"}) {
        EXPECT_FALSE(bare.contains(absent)) << absent;
    }
}

// os-release gives ID plus VERSION_ID, or ID alone, and nothing without an ID. Locales drop the
// encoding and the modifier; C and POSIX give none. Offsets round to 15-minute steps: 450 s is
// half a step and rounds away from zero to 15. RAM rounds to whole GiB, 15.5 up and 15.4 down.
// Civil days count from the epoch day, negative before it.
TEST(SystemFacts, LinuxReadingsInTheFormsAnalyticsSends) {
    EXPECT_EQ(os_release_version("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "debian 12");
    EXPECT_EQ(os_release_version("ID=arch\n"), "arch");
    EXPECT_FALSE(os_release_version("NAME=x\n"));
    EXPECT_EQ(arch_name("x86_64"), "x64");
    EXPECT_EQ(arch_name("aarch64"), "arm64");
    EXPECT_EQ(arch_name("i686"), "x86");
    EXPECT_EQ(arch_name("riscv64"), "other");
    EXPECT_EQ(bcp47_locale("de_DE.UTF-8"), "de-DE");
    EXPECT_EQ(bcp47_locale("sr_RS@latin"), "sr-RS");
    EXPECT_FALSE(bcp47_locale("C.UTF-8"));
    EXPECT_FALSE(bcp47_locale("POSIX"));
    EXPECT_EQ(rounded_offset_minutes(5 * 3600 + 45 * 60), 345);
    EXPECT_EQ(rounded_offset_minutes(-(3 * 3600 + 30 * 60)), -210);
    EXPECT_EQ(rounded_offset_minutes(7 * 60 + 30), 15);  // halves away from zero
    EXPECT_EQ(ram_gigabytes(static_cast<std::uint64_t>(15.5 * (1ULL << 30))), 16u);
    EXPECT_EQ(ram_gigabytes(static_cast<std::uint64_t>(15.4 * (1ULL << 30))), 15u);
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
}

// A missing folder gives no answer; a mains supply alone, or a battery with Device scope, means no
// system battery, while a battery without a scope file means one.
TEST(SystemFacts, BatteryFromThePowerSupplies) {
    TempFolder root;
    EXPECT_EQ(battery_present(root / "missing"), std::nullopt);
    std::filesystem::create_directories(root / "AC");
    write_bytes(root / "AC" / "type", "Mains\n");
    EXPECT_EQ(battery_present(root.path()), false);  // a desktop
    std::filesystem::create_directories(root / "hidpp_battery_0");
    write_bytes(root / "hidpp_battery_0" / "type", "Battery\n");
    write_bytes(root / "hidpp_battery_0" / "scope", "Device\n");
    EXPECT_EQ(battery_present(root.path()), false);  // a wireless mouse's battery
    std::filesystem::create_directories(root / "BAT0");
    write_bytes(root / "BAT0" / "type", "Battery\n");
    EXPECT_EQ(battery_present(root.path()), true);  // a laptop
}

}  // namespace
}  // namespace kelvra
