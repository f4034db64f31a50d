/*
 * Checks the language layer: how tags and the locale variables map onto supported codes, and how
 * the effective language is chosen. It also checks how language files are read, and how translate
 * and translate_with fall back and fill placeholders. Environment sets variables and restores them
 * when destroyed. assets_of and source_tree_assets serve as asset readers, one from a map and one
 * from the locale files of the source tree. The loaded language is global, so each Translate test
 * loads what it needs before reading.
 */
#include "kelvra/i18n.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using kelvra::TranslationArg;

// Sets environment variables for one test and puts the previous values back afterwards.
class Environment {
public:
    // Only the first change of a name saves its old value, so later changes in the same scope
    // still restore the original; a null value unsets.
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts every saved value back, unsetting names that were unset before.
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Embedded assets of a test: path -> bytes.
kelvra::AssetReader assets_of(std::map<std::string, std::string> files) {
    // The map is moved into the reader, and a path not in it reads as a missing file.
    return [files = std::move(files)](std::string_view path) -> std::optional<std::string> {
        const auto it = files.find(std::string(path));
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The locale files of the source tree, each served as the union of the shell's and the product's half.
kelvra::AssetReader source_tree_assets() {
    const std::filesystem::path root = DAYGLASS_SOURCE_DIR;
    return [root](std::string_view path) -> std::optional<std::string> {
        const auto name = std::filesystem::path(path).filename();
        const auto shell = root / "libs/kelvra-shell/ui/shared/i18n" / name;
        const auto app = root / "apps/dayglass/ui/i18n" / name;
        // Only the file name of the asked path is used; a file that lacks either half reads as
        // missing.
        if (!std::filesystem::exists(shell) || !std::filesystem::exists(app)) return std::nullopt;
        auto merged = nlohmann::ordered_json::parse(read_file(shell));
        // Keys of the product's half replace the shell's on a clash; ordered_json keeps the files'
        // key order.
        merged.update(nlohmann::ordered_json::parse(read_file(app)));
        return merged.dump();
    };
}

TEST(NormalizeLanguage, MapsTagsOntoSupportedCodes) {
    Environment env;
    env.set("KELVRA_PSEUDO_LOCALE", nullptr);
    // Read off the cases: case, '_' or '-' do not matter, and surrounding space is trimmed.
    // Chinese goes to zh-Hant for TW, HK and MO, even with a Hans script, and to zh-Hans
    // otherwise. Any Portuguese is pt-BR and 'in' is id; other regions are dropped. Unsupported
    // languages, blanks, a leading dash and a single letter give nullopt. With the switch unset,
    // en-XA-x is plain en.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"zh_TW", "zh-Hant"},    {"zh-HK", "zh-Hant"}, {"zh-Hans-HK", "zh-Hant"}, {"zh-MO", "zh-Hant"},
        {"ZH", "zh-Hans"},       {"zh-CN", "zh-Hans"}, {"zh-hans", "zh-Hans"},    {"zh-Hant", "zh-Hant"},
        {"pt-PT", "pt-BR"},      {"PT-br", "pt-BR"},   {"pt", "pt-BR"},           {"in-ID", "id"},
        {"de-AT", "de"},         {"en-GB", "en"},      {"EN_us", "en"},           {"  sv\t", "sv"},
        {"en-XA-x", "en"},       {"nb-NO", std::nullopt}, {"fil", std::nullopt},  {"yue", std::nullopt},
        {"", std::nullopt},      {"   ", std::nullopt}, {"-de", std::nullopt},    {"x", std::nullopt},
    };
    for (const auto& [tag, code] : cases) EXPECT_EQ(kelvra::normalize_language(tag), code) << tag;
}

TEST(NormalizeLanguage, AcceptsThePseudoLocaleOnlyWhenTheSwitchIsExactlyOne) {
    Environment env;
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {nullptr, std::nullopt}, {"true", std::nullopt}, {"", std::nullopt}, {"1 ", std::nullopt}, {"1", "en-XA"}};
    for (const auto& [value, expected] : cases) {
        env.set("KELVRA_PSEUDO_LOCALE", value);
        EXPECT_EQ(kelvra::pseudo_locale_enabled(), expected.has_value()) << (value ? value : "unset");
        EXPECT_EQ(kelvra::normalize_language("en-XA"), expected) << (value ? value : "unset");
        EXPECT_EQ(kelvra::normalize_language("en_xa"), expected) << (value ? value : "unset");
    }
}

TEST(SystemLanguages, ReadsLanguageThenTheMessageLocale) {
    struct Case {
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::vector<std::string> tags;
    };
    // LANGUAGE, a colon-separated list, is read first; then comes the first non-empty one of
    // LC_ALL, LC_MESSAGES and LANG. Encoding and @modifier are dropped and '_' becomes '-'. C,
    // POSIX and empty items are skipped, and a repeated tag appears once: 'sv:de_AT::C' with LANG
    // de_AT gives sv, de-AT.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
        {nullptr, "", "pt_BR.UTF-8@euro", "de_DE.UTF-8", {"pt-BR"}},
        {nullptr, "fr_CA.UTF-8", "pt_BR.UTF-8", "de_DE.UTF-8", {"fr-CA"}},
        {"sv:de_AT::C", nullptr, nullptr, "de_AT.UTF-8", {"sv", "de-AT"}},
        {nullptr, nullptr, nullptr, "C.UTF-8", {}},
        {"POSIX", nullptr, nullptr, "C", {}},
        {nullptr, nullptr, nullptr, nullptr, {}},
        {"sr@latin", nullptr, nullptr, "en_US", {"sr", "en-US"}},
        // Bytes that are not UTF-8 become U+FFFD.
        {"de\xff:fr", nullptr, nullptr, "sv_SE.UTF-8", {"de\xEF\xBF\xBD", "fr", "sv-SE"}},
        {nullptr, "\xc3(_DE.UTF-8", nullptr, nullptr, {"\xEF\xBF\xBD(-DE"}},
        {nullptr, nullptr, "pt_\xe9" "BR", "en_US", {"pt-\xEF\xBF\xBD" "BR"}},
        {nullptr, nullptr, nullptr, "\x80", {"\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so each case starts from the variables as they were.
        Environment env;
        env.set("LANGUAGE", c.language);
        env.set("LC_ALL", c.lc_all);
        env.set("LC_MESSAGES", c.lc_messages);
        env.set("LANG", c.lang);
        EXPECT_EQ(kelvra::system_languages(), c.tags) << (c.language ? c.language : "") << " / " << (c.lang ? c.lang : "");
    }
}

TEST(EffectiveLanguage, SettingFirstThenTheSystemThenEnglish) {
    Environment env;
    env.set("KELVRA_PSEUDO_LOCALE", nullptr);
    env.set("LANGUAGE", nullptr);
    env.set("LC_ALL", nullptr);
    env.set("LC_MESSAGES", nullptr);
    env.set("LANG", "de_DE.UTF-8");

    // Takes the first tag that normalizes: fr from fr-CA, then uk after two unsupported tags, and
    // en when none does.
    EXPECT_EQ(kelvra::first_supported_language({"fr-CA", "en-US"}), "fr");
    EXPECT_EQ(kelvra::first_supported_language({"nb-NO", "fil", "uk-UA"}), "uk");
    EXPECT_EQ(kelvra::first_supported_language({"nb-NO"}), "en");
    EXPECT_EQ(kelvra::first_supported_language({}), "en");

    EXPECT_EQ(kelvra::effective_language(std::string("zh_TW")), "zh-Hant");
    // No setting, or an empty one, falls back to the system list, here de from LANG.
    EXPECT_EQ(kelvra::effective_language(std::nullopt), "de");
    EXPECT_EQ(kelvra::effective_language(std::string("")), "de");
    // A stored pseudo-locale while the switch is off falls back to the system language.
    EXPECT_EQ(kelvra::effective_language(std::string("en-XA")), "de");
    env.set("KELVRA_PSEUDO_LOCALE", "1");
    EXPECT_EQ(kelvra::effective_language(std::string("en-XA")), "en-XA");
    env.set("LANG", "nb_NO.UTF-8");
    EXPECT_EQ(kelvra::effective_language(std::nullopt), "en");
}

TEST(ReadLanguageFile, KeepsTextsAndTheOtherFormOfPluralObjects) {
    // Only strings and the 'other' form of a plural object are kept. Numbers, arrays, an object
    // without 'other' and a non-string 'other' are dropped.
    const auto assets = assets_of({
        {"i18n/de.json", R"({"a": "A", "p": {"one": "ein Tag", "other": "{count} Tage"},
                             "n": 5, "q": {"one": "x"}, "r": {"other": 3}, "l": ["x"]})"},
        {"i18n/fr.json", "{not json"},
        {"i18n/it.json", R"(["a", "b"])"},
    });
    const auto table = kelvra::read_language_file(assets, "de");
    EXPECT_EQ(table, (kelvra::TranslationTable{{"a", "A"}, {"p", "{count} Tage"}}));
    // A file that is not JSON, a top-level array, a missing file and a null reader all give an
    // empty table.
    EXPECT_TRUE(kelvra::read_language_file(assets, "fr").empty());
    EXPECT_TRUE(kelvra::read_language_file(assets, "it").empty());
    EXPECT_TRUE(kelvra::read_language_file(assets, "es").empty());
    EXPECT_TRUE(kelvra::read_language_file(nullptr, "de").empty());
}

TEST(Translate, FallsBackToEnglishThenToTheKey) {
    const auto assets = assets_of({
        {"i18n/en.json", R"({"a": "A en", "b": "B en", "p": {"one": "one day", "other": "{count} days"}})"},
        {"i18n/de.json", R"({"a": "A de", "p": {"one": "ein Tag", "other": "{count} Tage"}})"},
    });
    // load_language sets the current code even when no file exists, as for es below. translate
    // then looks in that table, then in English, then returns the key.
    kelvra::load_language(assets, "de");
    EXPECT_EQ(kelvra::current_language(), "de");
    EXPECT_EQ(kelvra::translate("a"), "A de");
    EXPECT_EQ(kelvra::translate("b"), "B en");
    // A plural entry yields its 'other' form, with the placeholder left unfilled.
    EXPECT_EQ(kelvra::translate("p"), "{count} Tage");
    EXPECT_EQ(kelvra::translate("unknown.key"), "unknown.key");

    kelvra::load_language(assets, "es");  // no such file: English throughout
    EXPECT_EQ(kelvra::current_language(), "es");
    EXPECT_EQ(kelvra::translate("a"), "A en");

    kelvra::load_language(assets, "en");
    EXPECT_EQ(kelvra::current_language(), "en");
    EXPECT_EQ(kelvra::translate("p"), "{count} days");
}

TEST(TranslateWith, FillsKnownPlaceholdersAndLeavesTheRestAsWritten) {
    kelvra::load_language(assets_of({{"i18n/en.json", R"({
        "open": "Open {app}",
        "two": "{h} h {m} min",
        "missing": "Sharing is handled by {owner}.",
        "lone": "a { b {app}",
        "unclosed": "{app} and {",
        "nested": "{a {app}}",
        "empty": "{}"
    })"}}), "en");
    // Each {name} with a matching argument is replaced and anything else is left as written.
    // Argument order does not matter, and unknown names stay. In '{a {app}}' only the inner pair
    // is a placeholder.
    const TranslationArg app{"app", "Dayglass"};
    EXPECT_EQ(kelvra::translate_with("open", {app}), "Open Dayglass");
    EXPECT_EQ(kelvra::translate_with("two", {{"m", "5"}, {"h", "2"}}), "2 h 5 min");
    EXPECT_EQ(kelvra::translate_with("missing", {app}), "Sharing is handled by {owner}.");
    EXPECT_EQ(kelvra::translate_with("missing", {}), "Sharing is handled by {owner}.");
    EXPECT_EQ(kelvra::translate_with("lone", {app}), "a { b Dayglass");
    EXPECT_EQ(kelvra::translate_with("unclosed", {app}), "Dayglass and {");
    EXPECT_EQ(kelvra::translate_with("nested", {app}), "{a Dayglass}");
    EXPECT_EQ(kelvra::translate_with("empty", {app}), "{}");
    // The first argument of a name wins; values are inserted as they are, never filled in again.
    EXPECT_EQ(kelvra::translate_with("open", {{"app", "{app}"}, {"app", "second"}}), "Open {app}");
    EXPECT_EQ(kelvra::translate_with("not.a.key", {app}), "not.a.key");
}

TEST(Translate, ReadsTheLocaleFilesOfTheProduct) {
    Environment env;
    env.set("KELVRA_PSEUDO_LOCALE", "1");
    const auto assets = source_tree_assets();
    kelvra::load_language(assets, "en");
    EXPECT_EQ(kelvra::translate_with("shell.tray.open", {{"app", "Dayglass"}}), "Open Dayglass");
    EXPECT_EQ(kelvra::translate("app.apps.showAll"), "Show all {count} apps");

    // The switch set above makes normalize_language return en-XA here.
    kelvra::load_language(assets, *kelvra::normalize_language("en-XA"));
    EXPECT_EQ(kelvra::translate("shell.tray.quit"), "[Qúíţ ~]");
    EXPECT_EQ(kelvra::translate_with("shell.tray.open", {{"app", "Dayglass"}}), "[Óþéñ Dayglass ~·]");

    kelvra::load_language(assets, "de");
    // Checks only that German differs from English and that no placeholder is left after filling h
    // and m.
    EXPECT_NE(kelvra::translate("shell.tray.quit"), "Quit");
    EXPECT_EQ(kelvra::translate_with("app.duration.hm", {{"h", "2"}, {"m", "5"}}).find('{'), std::string::npos);
}

TEST(Translate, ReadersSeeOneWholeLanguageWhileItChanges) {
    const auto assets = assets_of({
        {"i18n/en.json", R"({"k": "english", "only": "english only"})"},
        {"i18n/de.json", R"({"k": "deutsch"})"},
        {"i18n/fr.json", R"({"k": "français"})"},
    });
    kelvra::load_language(assets, "de");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        // Each reader checks that a translation, the English fallback and the code all belong to
        // one whole language; a mix from two loads counts as bad.
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto text = kelvra::translate("k");
                if (text != "deutsch" && text != "français") ++bad;
                if (kelvra::translate("only") != "english only") ++bad;
                const auto code = kelvra::current_language();
                if (code != "de" && code != "fr") ++bad;
            }
        });
    }
    // 200 loads alternate fr and de while the readers run; the earlier load of de means even the
    // first read has a valid language.
    for (int i = 0; i < 200; ++i) kelvra::load_language(assets, i % 2 == 0 ? "fr" : "de");
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(ProductSite, LanguagePathsOnTheSite) {
    // Codes are lower-cased into a path; English and the pseudo-locale get an empty path, the
    // site's root.
    EXPECT_EQ(kelvra::language_path("de"), "/de");
    EXPECT_EQ(kelvra::language_path("zh-Hans"), "/zh-hans");
    EXPECT_EQ(kelvra::language_path("pt-BR"), "/pt-br");
    EXPECT_EQ(kelvra::language_path("en"), "");
    EXPECT_EQ(kelvra::language_path("en-XA"), "");
}

TEST(TrayItemText, GoesToTheTray) {
    // Records every call, so the test sees that set_tray_item_text passed the id and text through
    // once.
    struct RecordingTray : kelvra::TrayItemTexts {
        std::vector<std::pair<std::string, std::string>> calls;
        void set_item_text(std::string_view id, std::string_view text) override { calls.emplace_back(id, text); }
    } tray;
    kelvra::set_tray_item_text(tray, "kelvra:quit", "Beenden");
    EXPECT_EQ(tray.calls, (std::vector<std::pair<std::string, std::string>>{{"kelvra:quit", "Beenden"}}));
}

}  // namespace
