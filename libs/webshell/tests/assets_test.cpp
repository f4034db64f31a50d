// The embedded asset tables made by embed-assets, lookups, MIME types and the content security policy.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core.hpp"
#include "webshell/assets.hpp"
#include "webshell_test_assets.hpp"
#include "webshell_test_merged_assets.hpp"

using namespace webshell;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode so the bytes compare exactly with the embedded copy.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies the paths into a vector so they can be compared with an expected list.
std::vector<std::string> paths_of(const Assets& assets) {
    auto p = assets.paths();
    return {p.begin(), p.end()};
}

}  // namespace

// The expected list is every regular file under the pages folder, written as "/" plus its relative
// path with forward slashes and then sorted; for example pages/i18n/en.json becomes
// "/i18n/en.json". paths() must match that list in the same order.
TEST(Assets, EveryFileRoundTripsSortedUnderItsPath) {
    Assets assets(webshell_test_assets());
    const fs::path root = WEBSHELL_TEST_PAGES;
    std::vector<std::string> expected;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) expected.push_back("/" + fs::relative(entry.path(), root).generic_string());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(paths_of(assets), expected);
    for (const auto& path : expected) {
        auto asset = assets.get(path);
        ASSERT_TRUE(asset.ok()) << asset.error();
        // substr(1) drops the leading slash; joining an absolute path with std::filesystem's /
        // would replace root instead of extending it.
        EXPECT_EQ(asset->bytes, read(root / path.substr(1))) << path;
    }
}

TEST(Assets, LookupForms) {
    Assets assets(webshell_test_assets());
    // Lookups accept a missing leading slash and ignore a query or fragment.
    for (const char* path : {"/index.html", "index.html", "/index.html?v=2", "index.html#top", "i18n/en.json"})
        EXPECT_TRUE(assets.get(path).ok()) << path;
    EXPECT_EQ(assets.get("/missing.js").error(), "asset not found: /missing.js");
    // Lookups are case-sensitive.
    EXPECT_EQ(assets.get("/INDEX.HTML").error(), "asset not found: /INDEX.HTML");
    // "/" is not an asset of its own, and a default-constructed Assets is empty.
    EXPECT_FALSE(assets.contains("/"));
    EXPECT_FALSE(Assets().get("/index.html").ok());
}

// The type comes from the extension, matched without regard to case (".PNG"). A name with no
// extension is text/plain even when a folder on its path has a dot ("/dir.d/file"). An unknown
// extension is application/octet-stream.
TEST(Assets, MimeTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/app.js", "text/javascript"},
        {"/app.css", "text/css"},
        {"/i18n/de.json", "application/json"},
        {"/icon.svg", "image/svg+xml"},
        {"/icons/32x32.PNG", "image/png"},
        {"/shared/vendor/posthog/LICENSE", "text/plain"},
        {"/blob.bin", "application/octet-stream"},
        {"/dir.d/file", "text/plain"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

// The expected list is the exact outcome of merging: mapped sources appear under their own
// prefixes, and excluded files are absent.
TEST(Assets, MergedSourcesMapExcludeAndOverride) {
    Assets merged(webshell_test_merged_assets());
    EXPECT_EQ(paths_of(merged), (std::vector<std::string>{"/app.js", "/i18n/en.json", "/index.html", "/shared/app.js",
                                                          "/shared/index.html", "/shared/style.css", "/style.css",
                                                          "/sub/LICENSE", "/vendor/app.js"}));
    // The mapped file replaces the folder's file of the same path.
    EXPECT_EQ(merged.get("/i18n/en.json")->bytes, read(fs::path(WEBSHELL_TEST_PAGES) / "../overlay/en.json"));
}

// glib returns the SHA-256 as 64 hex characters; these are turned back into 32 bytes and
// base64-encoded. 32 bytes give 44 base64 characters, and with "'sha256-" and the closing quote
// that makes 1 + 7 + 44 + 1 = 53.
TEST(Assets, ScriptHashesMatchTheInjectedScripts) {
    Assets assets(webshell_test_assets());
    const std::string script = read(WEBSHELL_BRIDGE_JS);
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, script.data(), static_cast<gssize>(script.size()));
    guint8 digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<guint8>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    g_free(hex);
    gchar* b64 = g_base64_encode(digest, sizeof digest);
    const std::string token = std::string("'sha256-") + b64 + "'";
    g_free(b64);
    ASSERT_EQ(assets.script_hashes().size(), 1u);
    EXPECT_EQ(assets.script_hashes()[0], token);
    EXPECT_EQ(token.size(), 53u);
}

// Hashes join script-src when it exists and otherwise default-src. A policy with neither is left
// unchanged, an empty one stays empty, and a trailing ";" is dropped.
TEST(ContentSecurityPolicy, InjectedScriptHashesJoinScriptSources) {
    const std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
    const std::tuple<const char*, const char*> cases[] = {
        {"default-src 'self'; img-src 'self' data:", "default-src 'self' 'sha256-a' 'sha256-b'; img-src 'self' data:"},
        {"default-src 'self'; script-src 'self';", "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
        {"img-src 'self'", "img-src 'self'"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(detail::effective_csp(in, hashes), out) << in;
    // Spaces around separators are normalised to "; ", and an empty hash list adds nothing.
    EXPECT_EQ(detail::effective_csp("default-src 'self' ;  connect-src ipc:", {}),
              "default-src 'self'; connect-src ipc:");
}
