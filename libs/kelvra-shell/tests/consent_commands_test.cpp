#include "kelvra/consent_commands.hpp"

#include "kelvra/autostart.hpp"
#include "kelvra/i18n.hpp"
#include "shell_ui_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kelvra::ConsentRecord;
using kelvra::testing::read_bytes;
using kelvra::testing::ShellUiApp;
using kelvra::testing::ShellUiOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webshell::Json;
using namespace std::chrono_literals;

// Acceptance stamps the clock's current second, so acceptedAt equals kNow unless a test advances
// the clock.
constexpr std::uint64_t kNow = 1'700'000'000;  // the fake clock

class ConsentCommands : public ::testing::Test {
protected:
    void start(ShellUiOptions options = {}) {
        app_.emplace(std::move(options));
        app_->open_page();
        // Set after the page opens; every hook call appends its flag, so hook_calls_ lists
        // acceptances (true) and revocations (false) in call order.
        app_->shell().consent_hook = std::make_shared<const std::function<void(const webshell::AppHandle&, bool)>>(
            [this](const webshell::AppHandle&, bool given) { hook_calls_.push_back(given); });
    }
    ShellUiApp& app() { return *app_; }
    std::optional<Json> setting(std::string_view key) { return kelvra::settings_get(app().shell().settings_store, key); }
    // Gives nullopt both for a missing and for an unreadable file, so a comparison against a
    // record fails in either case.
    std::optional<ConsentRecord> stored_record(std::string_view name) {
        auto load = kelvra::read_consent(app().dir() / name);
        if (!load.is_loaded()) return std::nullopt;
        return load.value;
    }
    kelvra::AutostartState autostart() { return kelvra::read_autostart_state(app().handle()); }

    // Empty until start() runs; app() dereferences it without a check, so calling any helper
    // before start() is undefined.
    std::optional<ShellUiApp> app_;
    std::vector<bool> hook_calls_;
};

TEST_F(ConsentCommands, FirstAcceptanceRecordsEverythingAndStartsWhatItAllows) {
    start();
    const auto answer = app().call("accept_consent", {{"autostart", true}, {"consentText", " I agree "}, {"locale", "de"}});
    ASSERT_TRUE(answer.ok()) << answer.error();

    // The text keeps its surrounding spaces: acceptance stores it as sent, without trimming.
    const ConsentRecord expected{kelvra::CONSENT_VERSION, kNow, " I agree ", "de"};
    EXPECT_EQ(stored_record("consent.json"), expected);
    EXPECT_EQ(stored_record("consent.bak.json"), expected);
    EXPECT_EQ(app().shell().consent_store.record(), expected);
    EXPECT_EQ(setting("shell.consent"), (Json{{"acceptedAt", kNow}, {"version", 2}}));
    EXPECT_EQ(setting("shell.consentText"), Json(" I agree "));
    EXPECT_EQ(setting("shell.consentLocale"), Json("de"));
    EXPECT_EQ(autostart(), kelvra::AutostartState::on);
    // The event carries true for an acceptance; the wait gives up after 5 s.
    EXPECT_EQ(app().driver().wait_for_emit("kelvra://consent", 5s), Json(true));
    EXPECT_THAT(hook_calls_, ElementsAre(true));
    EXPECT_EQ((*answer)["consent"], (Json{{"version", 2}, {"acceptedAt", kNow}}));
    EXPECT_EQ((*answer)["autostartState"], "on");
}

TEST_F(ConsentCommands, BlankTextIsNotStoredAndLocaleFallsBackToTheLanguageInUse) {
    start({.settings = {{"shell.consentText", "earlier text"}}});
    ASSERT_TRUE(app().call("accept_consent", {{"autostart", false}, {"consentText", " \t "}, {"locale", "xx"}}).ok());
    const auto record = app().shell().consent_store.record();
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->text);
    EXPECT_EQ(record->locale, kelvra::current_language());
    EXPECT_EQ(setting("shell.consentText"), Json("earlier text"));
    EXPECT_EQ(autostart(), kelvra::AutostartState::off);
}

// A locale that is accepted is kept byte for byte, here with its case unchanged, and a null
// consentText is allowed.
TEST_F(ConsentCommands, AnAcceptedLocaleIsKeptExactlyAsSent) {
    start();
    ASSERT_TRUE(app().call("accept_consent", {{"autostart", false}, {"locale", "PT_br"}, {"consentText", nullptr}}).ok());
    EXPECT_EQ(app().shell().consent_store.record()->locale, "PT_br");
    EXPECT_EQ(setting("shell.consentLocale"), Json("PT_br"));
}

// A stored autostartWanted=false from an older consent outranks the request's autostart=true, yet
// the new acceptance still makes consent valid.
TEST_F(ConsentCommands, ReconsentFromAnOlderVersionKeepsTheEarlierAutostartChoice) {
    start({.consent = ConsentRecord{1, 100, {}, {}}, .settings = {{"shell.autostartWanted", false}}});
    ASSERT_TRUE(app().call("accept_consent", {{"autostart", true}}).ok());
    EXPECT_EQ(autostart(), kelvra::AutostartState::off);
    EXPECT_TRUE(kelvra::consent_is_valid(app().handle()));
}

// Without a stored choice, the request's autostart value decides.
TEST_F(ConsentCommands, OlderVersionWithoutAStoredChoiceFollowsTheArgument) {
    start({.consent = ConsentRecord{1, 100, {}, {}}});
    ASSERT_TRUE(app().call("accept_consent", {{"autostart", true}}).ok());
    EXPECT_EQ(autostart(), kelvra::AutostartState::on);
}

TEST_F(ConsentCommands, ASecondAcceptanceReplacesTheRecord) {
    start({.consent = kelvra::testing::valid_consent()});
    // With the clock 60 s on, the new record's accepted_at is 1'700'000'060.
    app().system().fake_clock().advance(60);
    ASSERT_TRUE(app().call("accept_consent", {{"autostart", false}}).ok());
    EXPECT_EQ(app().shell().consent_store.record()->accepted_at, kNow + 60);
}

TEST_F(ConsentCommands, AnUnwritableConsentFileLeavesConsentValidForThisRun) {
    start();
    // A directory in place of consent.json makes the save fail. The command still succeeds and
    // consent holds in memory, but no backup is written.
    std::filesystem::create_directories(app().dir() / "consent.json" / "blocked");
    ASSERT_TRUE(app().call("accept_consent", {{"autostart", false}}).ok());
    EXPECT_TRUE(kelvra::consent_is_valid(app().handle()));
    EXPECT_THAT(app().app_log_text(), HasSubstr(" consent: couldn't save ("));
    EXPECT_THAT(app().app_log_text(), HasSubstr("); valid for this run\n"));
    EXPECT_FALSE(std::filesystem::exists(app().dir() / "consent.bak.json"));
    EXPECT_EQ(app().driver().wait_for_emit("kelvra://consent", 5s), Json(true));
    EXPECT_TRUE(setting("shell.consent"));
}

// Decline writes neither file and the app exits by its own doing.
TEST_F(ConsentCommands, DeclineStoresNothingAndEndsTheApplication) {
    start();
    ASSERT_TRUE(app().call("decline").ok());
    EXPECT_TRUE(app().exited_by_itself());
    EXPECT_FALSE(std::filesystem::exists(app().dir() / "consent.json"));
    EXPECT_FALSE(std::filesystem::exists(app().dir() / "settings.json"));
}

TEST_F(ConsentCommands, RevokeUndoesTheAcceptance) {
    start();
    ASSERT_TRUE(app().call("accept_consent", {{"autostart", true}, {"consentText", "terms"}}).ok());
    // This wait takes the acceptance's true event, so the wait after the revoke can only see the
    // revoke's false event.
    EXPECT_EQ(app().driver().wait_for_emit("kelvra://consent", 5s), Json(true));
    // Revoking deletes both consent files and shell.consent, but keeps the text and locale
    // settings and turns autostart off.
    ASSERT_TRUE(app().call("revoke_consent").ok());
    EXPECT_FALSE(kelvra::consent_is_valid(app().handle()));
    EXPECT_FALSE(std::filesystem::exists(app().dir() / "consent.json"));
    EXPECT_FALSE(std::filesystem::exists(app().dir() / "consent.bak.json"));
    EXPECT_FALSE(setting("shell.consent"));
    EXPECT_EQ(setting("shell.consentText"), Json("terms"));
    EXPECT_TRUE(setting("shell.consentLocale"));
    EXPECT_EQ(autostart(), kelvra::AutostartState::off);
    EXPECT_THAT(hook_calls_, ElementsAre(true, false));
    EXPECT_EQ(app().driver().wait_for_emit("kelvra://consent", 5s), Json(false));
}

// With nothing to revoke, every step still runs. The answer is null, the hook gets false, false is
// emitted and settings.json is written.
TEST_F(ConsentCommands, RevokeWithoutConsentFilesRunsEveryStep) {
    start();
    const auto answer = app().call("revoke_consent");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_THAT(hook_calls_, ElementsAre(false));
    EXPECT_TRUE(std::filesystem::exists(app().dir() / "settings.json"));
    EXPECT_EQ(app().driver().wait_for_emit("kelvra://consent", 5s), Json(false));
}

}  // namespace
