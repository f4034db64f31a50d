/*
 * Tests the shell state that other functions reach through the app handle. Logging to app.log and
 * the consent checks only take effect once a Shell is managed. register_shell builds one over a
 * temporary folder with an optional stored consent record.
 */
#include "kelvra/consent.hpp"
#include "kelvra/log.hpp"
#include "kelvra/shell.hpp"

#include "headless_app.hpp"
#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kelvra::testing::HeadlessApp;
using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using ::testing::MatchesRegex;

// Registers a Shell whose settings and consent files live in dir, with no settings preloaded and
// the given record as stored consent, and gives what manage returns.
bool register_shell(const webshell::AppHandle& app, const fs::path& dir, std::optional<kelvra::ConsentRecord> record) {
    return app.manage<kelvra::Shell>(dir, kelvra::SettingsLoad{dir / "settings.json", {}, std::nullopt},
                                     kelvra::ConsentLoad{dir / "consent.json", std::move(record), std::nullopt});
}

TEST(AppLog, DropsMessagesUntilTheShellIsRegistered) {
    TempFolder dir;
    HeadlessApp app;
    kelvra::app_log(app.handle(), "too early");
    // Before a Shell is registered there is no log file to write to, so the message is dropped and
    // the folder stays empty.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    ASSERT_TRUE(register_shell(app.handle(), dir.path(), std::nullopt));
    kelvra::app_log(app.handle(), "start v0.3.1 pid 7 args []");
    // Each line starts with a number and a space and ends with a newline.
    EXPECT_THAT(read_bytes(dir / "app.log"), MatchesRegex("[0-9]+ start v0\\.3\\.1 pid 7 args \\[\\]\n"));
}

TEST(ConsentIsValid, NeedsTheShellAndARecordOfTheCurrentVersion) {
    TempFolder dir;
    HeadlessApp app;
    EXPECT_FALSE(kelvra::consent_is_valid(app.handle()));

    ASSERT_TRUE(register_shell(app.handle(), dir.path(), kelvra::ConsentRecord{1, 100, {}, {}}));
    kelvra::Shell& shell = app.handle().state<kelvra::Shell>();
    // Version 1 is not CONSENT_VERSION, so the record neither validates nor yields an acceptance
    // time.
    EXPECT_FALSE(kelvra::consent_is_valid(app.handle()));
    EXPECT_FALSE(kelvra::consent_accepted_at(shell));

    shell.consent_store.replace({kelvra::CONSENT_VERSION, 200, "t", "en"});
    EXPECT_TRUE(kelvra::consent_is_valid(app.handle()));
    EXPECT_EQ(kelvra::consent_accepted_at(shell), 200u);

    // Clearing the store makes consent invalid again, even though a current record was stored
    // before.
    shell.consent_store.clear();
    EXPECT_FALSE(kelvra::consent_is_valid(app.handle()));
}

}  // namespace
