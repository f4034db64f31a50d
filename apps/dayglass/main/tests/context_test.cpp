/*
 * Checks the generated application context and the embedded assets. The asset table serves exactly
 * the page files and the locale files, the English locale holds both shell and app keys, and the
 * main window may call only the shell's commands. The content security policy adds only the
 * origins derived from a configured analytics ingest address.
 */
#include "context.hpp"

#include <gtest/gtest.h>

#include "dayglass-assets.hpp"
#include "kelvra/analytics.hpp"
#include "kelvra/commands.hpp"
#include "kelvra/service_config.hpp"

namespace {

TEST(Context, ServesEveryPageFileAndNothingElse) {
    const auto config = dayglass::build_generated_context(dayglass_assets());
    webshell::Assets assets(*config.assets);
    std::vector<std::string> expected = {"/index.html", "/app.js", "/app.css", "/icon.svg", "/shared/shell.js",
                                         "/shared/shell.css", "/shared/vendor/posthog/array.no-external.js",
                                         "/shared/vendor/posthog/lazy-recorder.js",
                                         "/shared/vendor/posthog/dead-clicks-autocapture.js",
                                         "/shared/vendor/posthog/LICENSE"};
    // Twenty-one locale codes are appended to the ten page files, giving the 31 paths that the
    // size check restates.
    for (const char* code : {"ar", "de", "en", "en-XA", "es", "fr", "hi", "id", "it", "ja", "ko", "nl", "pl",
                             "pt-BR", "sv", "th", "tr", "uk", "vi", "zh-Hans", "zh-Hant"})
        expected.push_back(std::string("/i18n/") + code + ".json");
    std::vector<std::string> served;
    for (auto path : assets.paths()) served.emplace_back(path);
    // Only `expected` is sorted before the comparison, so the test requires paths() to yield its
    // paths already in sorted order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(served, expected);
    EXPECT_EQ(served.size(), 31u);
}

TEST(Context, LocaleFilesAreTheUnionOfShellAndAppTexts) {
    webshell::Assets assets(dayglass_assets());
    auto en = assets.get("/i18n/en.json");
    ASSERT_TRUE(en.ok()) << en.error();
    auto json = nlohmann::json::parse(en->bytes);
    EXPECT_EQ(json.size(), 145u);
    EXPECT_EQ(json["shell.consent.agree"], "Agree and continue");
    EXPECT_EQ(json["app.tray.pause"], "Pause tracking");
}

TEST(Context, IndexPageKeepsItsReferences) {
    webshell::Assets assets(dayglass_assets());
    auto index = assets.get("/index.html");
    ASSERT_TRUE(index.ok());
    // rfind at position 0 tests for a prefix, so a MIME type with a charset parameter after
    // "text/html" still passes.
    EXPECT_EQ(index->mime_type.rfind("text/html", 0), 0u);
    EXPECT_NE(index->bytes.find("app.js"), std::string::npos);
    EXPECT_NE(index->bytes.find("app.css"), std::string::npos);
}

TEST(Context, MainWindowMayCallExactlyTheShellCommands) {
    const auto config = dayglass::build_generated_context(dayglass_assets());
    for (std::string_view name : kelvra::shell_permissions())
        EXPECT_TRUE(config.access.allows("main", "plugin:kelvra|" + std::string(name))) << name;
    EXPECT_EQ(kelvra::shell_permissions().size(), 16u);
    // Both an unknown command in the main window and a known command in any other window must be
    // refused.
    EXPECT_FALSE(config.access.allows("main", "plugin:kelvra|unknown"));
    EXPECT_FALSE(config.access.allows("other", "plugin:kelvra|info"));
    EXPECT_EQ(config.identifier, "app.kelvra.dayglass");
    EXPECT_EQ(config.version, "0.3.1");
}

TEST(Context, PolicyReachesOnlyTheConfiguredAnalyticsOrigins) {
    // No analytics configured: the page reaches nothing outside itself.
    EXPECT_EQ(dayglass::build_generated_context(dayglass_assets()).csp,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
              "webshell://localhost");
    // A trailing slash on the ingest URL is dropped, and the cloud host brings a second, assets
    // origin with it.
    kelvra::ServiceConfig cloud;
    cloud.analytics_project_key = "phc_test";
    cloud.analytics_ingest_url = "https://eu.i.posthog.com/";
    EXPECT_EQ(dayglass::content_security_policy(kelvra::analytics_page_origins(cloud)),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: "
              "webshell://localhost https://eu.i.posthog.com https://eu-assets.i.posthog.com");
    kelvra::ServiceConfig stand_in;
    stand_in.analytics_project_key = "phc_test";
    // Surrounding spaces and the path are cut away, while the scheme, host and port remain in the
    // origin.
    stand_in.analytics_ingest_url = " http://127.0.0.1:4567/ingest ";
    EXPECT_EQ(kelvra::analytics_page_origins(stand_in), std::vector<std::string>{"http://127.0.0.1:4567"});
    // Without a project key no origin is produced, even though an ingest URL is still set.
    stand_in.analytics_project_key = "";
    EXPECT_TRUE(kelvra::analytics_page_origins(stand_in).empty());
    kelvra::ServiceConfig odd;
    odd.analytics_project_key = "phc_test";
    // A URL carrying a ';' and a further directive yields no origin at all, so only plain origins
    // ever enter the policy.
    odd.analytics_ingest_url = "https://host; script-src *";
    EXPECT_TRUE(kelvra::analytics_page_origins(odd).empty());
}

}  // namespace
