/*
 * Checks the commands a page can call on the shell, through `ShellUiApp`, which opens a page on a
 * fake system and returns each answer as a value or error text. It covers exact name matching and
 * argument checks that refuse before any effect. It also covers the pure rules behind `track` and
 * `set_setting`, commands that open links or start processes, and the member order of the info
 * snapshot as the page receives it. Language selection and autostart are covered last. Emitted
 * events are read from the driver after `settle()`, so events still queued are counted.
 */
#include "kelvra/commands.hpp"

#include "kelvra/autostart.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/info.hpp"
#include "shell_ui_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using kelvra::testing::EnvironmentVariable;
using kelvra::testing::ShellUiApp;
using kelvra::testing::ShellUiOptions;
using kelvra::testing::valid_consent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webshell::Json;
using namespace std::chrono_literals;

// The page is opened in the constructor, so every test starts with a page ready to call. The
// options parameter lets subclasses preset settings.
class ShellCommands : public ::testing::Test {
protected:
    explicit ShellCommands(ShellUiOptions options = {}) : app_(std::move(options)) { app_.open_page(); }
    ShellUiApp app_;
};

// Names are matched case-sensitively and without trimming, and the hyphenated spelling of
// `set_setting` is unknown.
TEST_F(ShellCommands, NamesMustMatchExactly) {
    for (const char* name : {"Info", "info ", "infos", "INFO", "set-setting", ""}) {
        const auto answer = app_.call(name);
        EXPECT_FALSE(answer.ok()) << name;
    }
    EXPECT_TRUE(app_.call("info").ok());
}

// Each case lacks a required member or has one of the wrong type. After all refusals there is no
// settings or consent file, autostart is still off and no event was emitted, so checks run before
// any effect.
TEST_F(ShellCommands, MissingOrMistypedArgumentsAreRefusedBeforeAnyEffect) {
    const std::vector<std::pair<const char*, Json>> cases = {
        {"set_autostart", Json::object()},
        {"set_autostart", {{"enabled", "true"}}},
        {"set_autostart", {{"enabled", nullptr}}},
        {"track", Json::object()},
        {"track", {{"event", 7}}},
        {"open_url", {{"url", 5}}},
        {"get_setting", Json::object()},
        {"set_setting", {{"key", "theme"}}},
        {"set_setting", {{"value", 1}}},
        {"set_language", {{"lang", nullptr}}},
        {"accept_consent", Json::object()},
        {"accept_consent", {{"autostart", true}, {"consentText", 5}}},
        {"accept_consent", {{"autostart", true}, {"locale", false}}},
    };
    for (const auto& [command, args] : cases) {
        const auto answer = app_.call(command, args);
        ASSERT_FALSE(answer.ok()) << command << " " << args.dump();
        EXPECT_FALSE(answer.error().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(app_.dir() / "settings.json"));
    EXPECT_FALSE(std::filesystem::exists(app_.dir() / "consent.json"));
    EXPECT_EQ(kelvra::read_autostart_state(app_.handle()), kelvra::AutostartState::off);
    // Settling first lets any event that a refused call might have queued reach the driver before
    // the empty check.
    app_.settle();
    EXPECT_TRUE(app_.driver().emitted().empty());
}

// Accepted names are 2 to 48 characters long. They start with a lowercase letter and continue with
// lowercase letters, digits or underscores. Uppercase, hyphens, a leading digit or underscore, and
// non-ASCII letters are refused.
TEST(TrackRules, EventNames) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a", false},  {"ab", true},         {std::string(48, 'a'), true}, {std::string(49, 'a'), false},
        {"1ab", false}, {"_ab", false},      {"page_View", false},          {"page-view", false},
        {"page_view_2", true}, {"", false},  {"consent_shown", true},       {"pagé", false}};
    for (const auto& [name, valid] : cases) EXPECT_EQ(kelvra::is_valid_event_name(name), valid) << name;
}

TEST(TrackRules, PageEventProperties) {
    Json many = Json::object();
    // Keys are zero-padded (k00 to k24) so that their sorted order matches their numbers; "first
    // 20" then means k00 to k19.
    for (int i = 0; i < 25; ++i) many["k" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = i;
    Json first20 = Json::object();
    for (int i = 0; i < 20; ++i) first20["k" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = i;

    // Sixty characters are cut to the first 48, which is all 30 x followed by 18 y.
    const std::string sixty = std::string(30, 'x') + std::string(30, 'y');
    std::string wide;
    // Each ä is two UTF-8 bytes, so 50 of them are 100 bytes. The expected 48 characters (96
    // bytes) show that the limit counts characters.
    for (int i = 0; i < 50; ++i) wide += "ä";
    std::string wide48;
    for (int i = 0; i < 48; ++i) wide48 += "ä";

    // Arrays and objects are dropped while null, bools and numbers stay. Keys longer than 40
    // characters are dropped, and input that is not an object gives an empty object.
    const std::vector<std::tuple<const char*, Json, Json>> cases = {
        {"$ keys dropped", {{"$set", {{"a", 1}}}, {"plan", "pro"}}, {{"plan", "pro"}}},
        {"first 20 keys only", many, first20},
        {"texts cut to 48 characters", {{"t", sixty}}, {{"t", sixty.substr(0, 48)}}},
        {"characters, not bytes", {{"t", wide}}, {{"t", wide48}}},
        {"arrays and objects dropped", {{"a", {1, 2}}, {"o", {{"x", 1}}}, {"n", nullptr}, {"b", true}, {"f", 1.5}},
         {{"n", nullptr}, {"b", true}, {"f", 1.5}}},
        {"long keys dropped", {{std::string(41, 'k'), 1}, {std::string(40, 'k'), 2}}, {{std::string(40, 'k'), 2}}},
        {"not an object", Json::array({1, 2}), Json::object()},
        {"null", nullptr, Json::object()},
    };
    for (const auto& [name, in, out] : cases) EXPECT_EQ(kelvra::page_event_properties(in), out) << name;

    // Dropped entries still count towards the first 20.
    Json with_dollars = Json::object();
    // The twenty "$" keys sort before "zz" and fill the first 20 places before being dropped. "zz"
    // is the 21st and falls outside the limit, so nothing is left.
    for (int i = 0; i < 20; ++i) with_dollars["$" + std::to_string(10 + i)] = i;
    with_dollars["zz"] = 1;
    EXPECT_EQ(kelvra::page_event_properties(with_dollars), Json::object());
}

// "Page" fails on its uppercase letter. A good name is accepted and answers null even though its
// only property, "$x", is dropped.
TEST_F(ShellCommands, TrackRefusesBadNamesAndAcceptsGoodOnes) {
    EXPECT_EQ(app_.call("track", {{"event", "a"}}).error(), "bad event name");
    EXPECT_EQ(app_.call("track", {{"event", "Page"}}).error(), "bad event name");
    const auto ok = app_.call("track", {{"event", "consent_shown"}, {"props", {{"$x", 1}}}});
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, Json(nullptr));
}

// Null, bools and numbers pass through unchanged. Text gives only `text_set`, which is false when
// the text is blank. Arrays give their element count and objects their key count.
TEST(SettingRules, ValueSummaryNeverCarriesText) {
    const std::vector<std::pair<Json, Json>> cases = {
        {nullptr, nullptr},
        {true, true},
        {42, 42},
        {"   ", {{"text_set", false}}},
        {" secret ", {{"text_set", true}}},
        {Json::array(), {{"count", 0}}},
        {{1, 2, 3}, {{"count", 3}}},
        {{{"a", 1}, {"b", 2}}, {{"keys", 2}}},
    };
    for (const auto& [value, summary] : cases) EXPECT_EQ(kelvra::setting_value_summary(value), summary) << value;
}

TEST_F(ShellCommands, SetSettingRefusesShellKeysAndStoresTheRest) {
    EXPECT_EQ(app_.call("set_setting", {{"key", "shell.language"}, {"value", "de"}}).error(), "reserved key");
    EXPECT_FALSE(kelvra::settings_get(app_.shell().settings_store, "shell.language"));

    ASSERT_TRUE(app_.call("set_setting", {{"key", "shellx"}, {"value", {{"a", 1}}}}).ok());
    ASSERT_TRUE(app_.call("set_setting", {{"key", "idleMin"}, {"value", nullptr}}).ok());
    EXPECT_EQ(kelvra::settings_get(app_.shell().settings_store, "shellx"), (Json{{"a", 1}}));
    EXPECT_EQ(kelvra::settings_get(app_.shell().settings_store, "idleMin"), Json(nullptr));
    EXPECT_THAT(kelvra::testing::read_bytes(app_.dir() / "settings.json"), HasSubstr("\"shellx\""));

    app_.settle();
    std::vector<Json> settings_events;
    for (const auto& event : app_.driver().emitted()) {
        if (event.name == "kelvra://setting") settings_events.push_back(event.payload);
    }
    EXPECT_THAT(settings_events, ElementsAre(Json{{"key", "shellx"}, {"value", {{"a", 1}}}},
                                             Json{{"key", "idleMin"}, {"value", nullptr}}));
}

// Arrays inside arrays, `levels` deep.
Json nested_arrays(std::size_t levels) {
    // `levels` counts the outermost array: 1 and 0 both give [], 2 gives [[]], because the loop
    // wraps `levels - 1` times.
    Json value = Json::array();
    for (std::size_t i = 1; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
}

TEST_F(ShellCommands, SetSettingRefusesValuesNestedDeeperThanTheSettingsFileCanBeReadBack) {
    const auto settings_file = app_.dir() / "settings.json";
    // 127 levels is the deepest value accepted, and it reads back unchanged from the file.
    ASSERT_TRUE(app_.call("set_setting", {{"key", "deep"}, {"value", nested_arrays(127)}}).ok());
    const auto stored = kelvra::read_json_file(settings_file);
    ASSERT_TRUE(stored.is_loaded()) << stored.error;
    EXPECT_EQ(stored.value.at("deep"), nested_arrays(127));

    const std::string before = kelvra::testing::read_bytes(settings_file);
    // Depth counts from the value itself, so an object holding a 127-deep array is 128 deep and
    // refused like the bare 128-deep array. Afterwards the key is absent and the file bytes are
    // unchanged.
    for (const Json& value : {nested_arrays(128), Json{{"a", nested_arrays(127)}}, nested_arrays(1000)}) {
        EXPECT_EQ(app_.call("set_setting", {{"key", "deeper"}, {"value", value}}).error(),
                  "value nested deeper than 127 levels");
    }
    EXPECT_FALSE(kelvra::settings_get(app_.shell().settings_store, "deeper"));
    EXPECT_EQ(kelvra::testing::read_bytes(settings_file), before);
}

TEST_F(ShellCommands, GetSettingReadsEveryKeyAndNullForMissingOnes) {
    // Unlike `set_setting`, `get_setting` reads reserved "shell." keys, and a key never set
    // answers null.
    kelvra::settings_set(app_.shell().settings_store, "shell.language", "de");
    EXPECT_EQ(*app_.call("get_setting", {{"key", "shell.language"}}), Json("de"));
    EXPECT_EQ(*app_.call("get_setting", {{"key", "never"}}), Json(nullptr));
}

TEST_F(ShellCommands, OpenUrlTakesOnlyHttpsLinks) {
    for (const char* url : {"http://example.com", "HTTPS://example.com", "", "https:/x", "file:///etc/passwd"}) {
        const auto answer = app_.call("open_url", {{"url", url}});
        ASSERT_FALSE(answer.ok()) << url;
        EXPECT_EQ(answer.error(), "only https links") << url;
    }
}

TEST_F(ShellCommands, UninstallWithoutAnUninstallerKeepsRunning) {
    auto& processes = app_.system().fake_processes();
    // The program sits in a folder with no uninstall file, so the answer is the translated
    // no-uninstaller text. A bare file name has no install folder, and a failed self lookup passes
    // its own error through.
    processes.set_self(4242, app_.dir() / "bin" / "dayglass");
    EXPECT_EQ(app_.call("uninstall").error(), kelvra::translate("shell.error.noUninstaller"));
    processes.set_self(4242, "dayglass");
    EXPECT_EQ(app_.call("uninstall").error(), "no install folder");
    processes.fail_self_exe("no such process");
    EXPECT_EQ(app_.call("uninstall").error(), "no such process");
    EXPECT_TRUE(processes.spawned().empty());
    // Nothing was spawned and `info` still answers, so the application kept running after every
    // refusal.
    EXPECT_TRUE(app_.call("info").ok());
}

TEST_F(ShellCommands, UninstallStartsTheUninstallerBesideTheProgramAndExits) {
    std::filesystem::create_directories(app_.dir() / "bin");
    kelvra::testing::write_bytes(app_.dir() / "bin" / "uninstall", "#!/bin/sh\n");
    auto& processes = app_.system().fake_processes();
    processes.set_self(4242, app_.dir() / "bin" / "dayglass");
    // A spawn failure returns its error and the app keeps running; after the failure is cleared
    // the same call succeeds.
    processes.fail_spawn("cannot start");
    EXPECT_EQ(app_.call("uninstall").error(), "cannot start");
    processes.fail_spawn(std::nullopt);

    const auto answer = app_.call("uninstall");
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The uninstaller beside the program is started with no arguments, and the application then
    // exits by itself.
    EXPECT_THAT(processes.spawned(), ElementsAre(std::vector<std::string>{(app_.dir() / "bin" / "uninstall").string()}));
    EXPECT_TRUE(app_.exited_by_itself());
}

TEST_F(ShellCommands, OpenInstalledAppsStartsTheDesktopsSettingsPageOrSaysThereIsNone) {
    const std::filesystem::path bin = app_.dir() / "path";
    std::filesystem::create_directories(bin);
    // PATH is narrowed to an empty folder, so no settings program can be found at first.
    const EnvironmentVariable path("PATH", bin.c_str());
    const auto none = app_.call("open_installed_apps");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "this desktop has no settings page for installed applications");

    kelvra::testing::write_bytes(bin / "gnome-control-center", "#!/bin/sh\n");
    // `owner_all` sets the execute bit, which the file needs before it is started with the
    // "applications" argument.
    std::filesystem::permissions(bin / "gnome-control-center", std::filesystem::perms::owner_all);
    ASSERT_TRUE(app_.call("open_installed_apps").ok());
    EXPECT_THAT(app_.system().fake_processes().spawned(),
                ElementsAre(std::vector<std::string>{(bin / "gnome-control-center").string(), "applications"}));
}

TEST_F(ShellCommands, SetAutostartAnswersTheStateAfterTheChange) {
    const auto on = app_.call("set_autostart", {{"enabled", true}});
    ASSERT_TRUE(on.ok()) << on.error();
    // The answer is the state after the change, and the entry state matches it.
    EXPECT_EQ(*on, Json(true));
    EXPECT_EQ(kelvra::read_autostart_state(app_.handle()), kelvra::AutostartState::on);
    EXPECT_EQ(*app_.call("set_autostart", {{"enabled", false}}), Json(false));
}

TEST_F(ShellCommands, WebAnalyticsIsNullWithoutConsent) {
    EXPECT_EQ(*app_.call("web_analytics"), Json(nullptr));
}

TEST_F(ShellCommands, QuitEndsTheApplication) {
    ASSERT_TRUE(app_.call("quit").ok());
    EXPECT_TRUE(app_.exited_by_itself());
}

TEST_F(ShellCommands, HideWindowAndReadyAnswerNullWithoutAMainWindow) {
    EXPECT_EQ(*app_.call("hide_window"), Json(nullptr));
    // `show_requested` is set to false before "ready", and no main window exists afterwards.
    app_.shell().show_requested.set(false);
    EXPECT_EQ(*app_.call("ready"), Json(nullptr));
    EXPECT_FALSE(app_.driver().window_state("main"));
}

// --- info and set_language --------------------------------------------------------------------------------

// The member names of the object in the "value" of a page's reply text, in the order the page receives them.
std::vector<std::string> value_keys(const std::string& reply, const char* inner = nullptr) {
    // `ordered_json` keeps members in the order of the reply text, whereas `Json` would sort them,
    // so the order the page sees can be checked.
    const auto envelope = nlohmann::ordered_json::parse(reply);
    const auto& value = inner ? envelope.at("value").at(inner) : envelope.at("value");
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    return keys;
}

// The order in which info members must appear in a reply; `set_language` and `accept_consent`
// answer with the same snapshot.
const auto kInfoMembers =
    ElementsAre("appId", "appName", "version", "consentVersion", "consent", "autostart", "autostartState", "sdk",
                "termsUrl", "privacyUrl", "locale", "languageSetting", "systemLocale", "systemLanguages", "rtl",
                "locales");
const auto kSdkMembers = ElementsAre("integrated", "state", "detail", "owner", "deviceId", "nativeVersion", "running");

TEST_F(ShellCommands, SnapshotsReachThePageWithTheirMembersInTheirDeclaredOrder) {
    const std::string info = app_.call_text("info");
    // The value must start with appId and appName exactly as the page receives the raw reply text.
    ASSERT_THAT(info, ::testing::StartsWith(R"({"ok":true,"value":{"appId":"dayglass","appName":"Dayglass",)"));
    EXPECT_THAT(value_keys(info), kInfoMembers);
    EXPECT_THAT(value_keys(info, "sdk"), kSdkMembers);
    EXPECT_THAT(value_keys(app_.call_text("set_language", {{"lang", "de"}})), kInfoMembers);
    const std::string accepted = app_.call_text("accept_consent", {{"autostart", false}});
    EXPECT_THAT(value_keys(accepted), kInfoMembers);
    EXPECT_THAT(value_keys(accepted, "consent"), ElementsAre("version", "acceptedAt"));

    const Json answer = *app_.call("info");
    EXPECT_EQ(answer["appId"], "dayglass");
    EXPECT_EQ(answer["appName"], "Dayglass");
    EXPECT_EQ(answer["version"], "0.3.1");
    EXPECT_EQ(answer["consentVersion"], 2);
    EXPECT_EQ(answer["consent"]["version"], 2);
    EXPECT_EQ(answer["autostart"], false);
    EXPECT_EQ(answer["autostartState"], "off");
    EXPECT_EQ(answer["sdk"]["state"], "off");
    EXPECT_EQ(answer["sdk"]["running"], false);
    // The snapshot lists 20 supported locales when no pseudo-locale is enabled.
    EXPECT_EQ(answer["locales"].size(), 20u);
}

TEST_F(ShellCommands, ALanguageEnvironmentThatIsNotUtf8NeitherFailsInfoNorAConsentAlreadyRecorded) {
    // Invalid bytes in LANGUAGE and LC_ALL are replaced by U+FFFD and underscores become hyphens.
    // The LANGUAGE entries come first, then LC_ALL, and "fr" is the first supported one, so it
    // becomes the system locale.
    const EnvironmentVariable language("LANGUAGE", "de\xff_DE:fr");
    const EnvironmentVariable lc_all("LC_ALL", "\xfe");
    const auto info = app_.call("info");
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ((*info)["systemLanguages"], Json({"de\xEF\xBF\xBD-DE", "fr", "\xEF\xBF\xBD"}));
    EXPECT_EQ((*info)["systemLocale"], "fr");
    const auto accepted = app_.call("accept_consent", {{"autostart", false}});
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    EXPECT_EQ((*accepted)["consent"]["version"], 2);
}

TEST_F(ShellCommands, InfoSerialisationReplacesTextThatIsNotUtf8) {
    auto info = kelvra::info_snapshot(app_.handle());
    // `serialize_info` replaces invalid UTF-8 itself, even when the snapshot was filled in
    // directly rather than read from the environment.
    info.system_languages = {"de\xff"};
    const std::string text = kelvra::serialize_info(info);
    EXPECT_THAT(text, HasSubstr("\"systemLanguages\":[\"de\xEF\xBF\xBD\"]"));
}

TEST_F(ShellCommands, InfoWithPseudoLocaleListsIt) {
    // The pseudo-locale variable appends en-XA as the 21st locale and lets `set_language` choose
    // it; without it en-XA is refused, as a later test shows.
    const EnvironmentVariable pseudo("KELVRA_PSEUDO_LOCALE", "1");
    const Json answer = *app_.call("info");
    ASSERT_EQ(answer["locales"].size(), 21u);
    EXPECT_EQ(answer["locales"].back(), "en-XA");
    const auto chosen = app_.call("set_language", {{"lang", "en-XA"}});
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ((*chosen)["locale"], "en-XA");
    EXPECT_EQ((*chosen)["termsUrl"], kelvra::legal_page_url(kelvra::product_site("dayglass"), "en-XA", "/terms/"));
}

TEST(LegalPageUrl, SiteThenLanguagePathThenPageOrNothingWithoutASite) {
    // "en" and "en-XA" get no language segment, other codes add their lowercased code as a path
    // segment, and an empty site gives an empty link.
    EXPECT_EQ(kelvra::legal_page_url("https://dayglass.example", "en", "/terms/"), "https://dayglass.example/terms/");
    EXPECT_EQ(kelvra::legal_page_url("https://dayglass.example", "en-XA", "/terms/"), "https://dayglass.example/terms/");
    EXPECT_EQ(kelvra::legal_page_url("https://dayglass.example", "pt-BR", "/privacy/"),
              "https://dayglass.example/pt-br/privacy/");
    EXPECT_EQ(kelvra::legal_page_url("https://dayglass.example", "zh-Hant", "/terms/"),
              "https://dayglass.example/zh-hant/terms/");
    EXPECT_EQ(kelvra::legal_page_url("", "de", "/terms/"), "");
}

TEST_F(ShellCommands, InfoLinksAreHttpsAddressesOrEmptyWhenTheBuildHasNoSite) {
    const Json answer = *app_.call("info");
    for (const char* link : {"termsUrl", "privacyUrl"}) {
        const std::string url = answer[link];
        if (kelvra::product_site("dayglass").empty()) {
            EXPECT_EQ(url, "") << link;
        } else {
            EXPECT_TRUE(url.starts_with("https://")) << link << ": " << url;
        }
    }
}

TEST_F(ShellCommands, SetLanguageStoresTheCanonicalCodeAndAnswersAFreshSnapshot) {
    struct Case {
        const char* lang;
        const char* stored;
        const char* log_kind;
    };
    // Computed once up front; the blank cases store "" and fall back to this first supported
    // system language.
    const std::string system = kelvra::first_supported_language(kelvra::system_languages());
    // The input is normalised before storing: case and underscores are fixed and surrounding
    // spaces are trimmed. zh-HK maps to zh-Hant and pt to pt-BR, while blank input means the
    // system default.
    for (const Case& c : {Case{"EN_us", "en", "chosen"}, Case{"zh-HK", "zh-Hant", "chosen"}, Case{" pt ", "pt-BR", "chosen"},
                          Case{"ar", "ar", "chosen"}, Case{"  ", "", "system default"}, Case{"", "", "system default"}}) {
        const auto answer = app_.call("set_language", {{"lang", c.lang}});
        ASSERT_TRUE(answer.ok()) << c.lang << ": " << answer.error();
        const std::string effective = *c.stored == '\0' ? system : c.stored;
        EXPECT_EQ(kelvra::settings_get(app_.shell().settings_store, "shell.language"), Json(c.stored)) << c.lang;
        EXPECT_EQ((*answer)["languageSetting"], c.stored);
        EXPECT_EQ((*answer)["locale"], effective);
        // Of the languages used here only "ar" is right-to-left.
        EXPECT_EQ((*answer)["rtl"], effective == "ar");
        EXPECT_EQ((*answer)["termsUrl"], kelvra::legal_page_url(kelvra::product_site("dayglass"), effective, "/terms/"));
        // Each successful call emits the effective language and logs whether it was chosen or the
        // system default.
        EXPECT_EQ(app_.driver().wait_for_emit("kelvra://language", 5s), Json(effective));
        EXPECT_THAT(app_.app_log_text(), HasSubstr(std::string(" language: ") + c.log_kind + " -> " + effective + "\n"));
    }
    EXPECT_EQ((*app_.call("info"))["privacyUrl"], kelvra::legal_page_url(kelvra::product_site("dayglass"), system, "/privacy/"));
}

TEST_F(ShellCommands, SetLanguageRefusesUnknownLanguagesAndChangesNothing) {
    ASSERT_TRUE(app_.call("set_language", {{"lang", "de"}}).ok());
    const std::string settings_before = kelvra::testing::read_bytes(app_.dir() / "settings.json");
    app_.settle();
    // Emits from the setup call are cleared after settling, so only events caused by the refused
    // calls could remain.
    app_.driver().clear_emitted();
    // en-XA is refused here because the pseudo-locale variable is not set in this test.
    for (const char* lang : {"xx", "en-XA", "qq-DE"}) {
        const auto answer = app_.call("set_language", {{"lang", lang}});
        ASSERT_FALSE(answer.ok()) << lang;
        EXPECT_EQ(answer.error(), "unsupported language");
    }
    EXPECT_EQ(kelvra::current_language(), "de");
    EXPECT_EQ(kelvra::testing::read_bytes(app_.dir() / "settings.json"), settings_before);
    app_.settle();
    EXPECT_TRUE(app_.driver().emitted().empty());
}

TEST_F(ShellCommands, SetLanguageCallsTheApplicationsHook) {
    std::atomic<int> calls{0};
    app_.shell().language_hook =
        std::make_shared<const std::function<void(const webshell::AppHandle&)>>([&calls](const webshell::AppHandle&) { ++calls; });
    ASSERT_TRUE(app_.call("set_language", {{"lang", "fr"}}).ok());
    // The hook runs on every successful call, even when the language does not change.
    ASSERT_TRUE(app_.call("set_language", {{"lang", "fr"}}).ok());  // the same language runs every step again
    EXPECT_EQ(calls.load(), 2);
}

class ShellCommandsWithOddSettings : public ShellCommands {
protected:
    // Presets `shell.language` to a number so the snapshot must cope with a setting of the wrong
    // type.
    ShellCommandsWithOddSettings() : ShellCommands({.settings = {{"shell.language", 5}}}) {}
};

TEST_F(ShellCommandsWithOddSettings, ALanguageSettingThatIsNotTextReadsAsEmpty) {
    // A language setting that is not text reads as empty instead of failing `info`.
    EXPECT_EQ((*app_.call("info"))["languageSetting"], "");
}

}  // namespace
