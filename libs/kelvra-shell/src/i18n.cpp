/*
 * Picks the interface language and translates keys into it. A tag from a setting or from the POSIX
 * locale variables is normalized to one of SUPPORTED_LANGUAGES; load_language then reads that
 * language's JSON table and the fallback table and swaps both into one process-wide state under a
 * shared_mutex. translate and translate_with read that state under a shared lock. Until the first
 * load_language, translate returns each key unchanged and current_language reports
 * FALLBACK_LANGUAGE. Product site hosts come from build-time macros and are parsed once, on first
 * use.
 */
#include "kelvra/i18n.hpp"

#include <nlohmann/json.hpp>

#include "utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

// Hosts of the product web sites, from the build configuration: "slug=host" pairs separated by ",", and
// the maker's own host. Empty when not configured.
#ifndef KELVRA_PRODUCT_SITE_HOSTS
#define KELVRA_PRODUCT_SITE_HOSTS ""
#endif
#ifndef KELVRA_MAKER_SITE_HOST
#define KELVRA_MAKER_SITE_HOST ""
#endif

namespace kelvra {
namespace {

// ASCII only: every byte outside A to Z, UTF-8 bytes included, passes unchanged, so results never
// depend on the C locale.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Different lengths are unequal at once; otherwise bytes are compared after ASCII lowering.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Gives an empty view for empty or all-blank text; otherwise the view from the first to the last
// non-blank character.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Empty fields are kept and at least one part is always returned: "a::b" gives "a", "", "b", and
// "" gives one empty part. This is why parts.front() below is never taken from an empty vector.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Returns the list's own spelling, not the caller's case, so matching is case-insensitive but the
// result is canonical.
std::optional<std::string> supported_code(std::string_view text) {
    for (const auto code : SUPPORTED_LANGUAGES) {
        if (iequals(code, text)) return std::string(code);
    }
    return std::nullopt;
}

// A POSIX locale name ("pt_BR.UTF-8@euro") as a language tag ("pt-BR"); none for "C", "POSIX" and "".
std::optional<std::string> tag_from_posix_locale(std::string_view name) {
    // Cutting at the first '.' or '@' drops both the codeset and the modifier, whichever comes
    // first.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    std::string tag(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

// An unset variable and an empty one both give an empty view.
std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view{};
}

// The table holds the chosen language and stays empty when that is the fallback language; english
// is the fallback table, consulted second.
struct LanguageState {
    std::string code;  // empty until the first load
    TranslationTable table;
    TranslationTable english;
};

// Both live for the whole process (never destroyed): threads that translate may still run while it ends.
std::shared_mutex& state_mutex = *new std::shared_mutex;
LanguageState& state = *new LanguageState;  // guarded by state_mutex

struct ProductSites {
    std::vector<std::pair<std::string, std::string>> hosts;  // slug -> host
    std::string maker_host;
};

// Built once, on first call, through a function-local static. Entries without '=' are skipped and
// nothing is trimmed: "a=x,b" yields one pair, a -> x. If a slug repeats, product_site's search
// finds the first pair.
const ProductSites& product_sites() {
    static const ProductSites sites = [] {
        ProductSites parsed;
        parsed.maker_host = KELVRA_MAKER_SITE_HOST;
        for (const auto pair : split(KELVRA_PRODUCT_SITE_HOSTS, ',')) {
            const auto equals = pair.find('=');
            if (equals == std::string_view::npos) continue;
            parsed.hosts.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
        }
        return parsed;
    }();
    return sites;
}

}  // namespace

// Only the exact value "1" turns the pseudo-locale on.
bool pseudo_locale_enabled() {
    return environment("KELVRA_PSEUDO_LOCALE") == "1";
}

// Steps: trim, turn '_' into '-', accept the pseudo-locale only while enabled, try an exact
// case-insensitive match, then fall back on the primary subtag. Trace for "zh_TW" when it is not
// listed: "zh-TW" is lowered to "zh-tw", the primary subtag is "zh", "tw" is found among the rest,
// and the result is "zh-Hant". "en-GB" with no exact match ends as supported_code("en").
std::optional<std::string> normalize_language(std::string_view tag) {
    std::string text(trim(tag));
    if (text.empty()) return std::nullopt;
    std::replace(text.begin(), text.end(), '_', '-');
    if (iequals(text, PSEUDO_LOCALE)) {
        if (pseudo_locale_enabled()) return std::string(PSEUDO_LOCALE);
        return std::nullopt;
    }
    if (auto code = supported_code(text)) return code;

    const std::string lower = to_lower(text);
    const auto parts = split(lower, '-');
    const std::string_view language = parts.front();
    const std::span<const std::string_view> subtags(parts.begin() + 1, parts.end());
    // Only two-letter primary subtags get these mappings; longer ones go straight to the list.
    if (language.size() == 2) {
        if (language == "zh") {
            const bool traditional = std::any_of(subtags.begin(), subtags.end(), [](std::string_view s) {
                return s == "hant" || s == "tw" || s == "hk" || s == "mo";
            });
            return std::string(traditional ? "zh-Hant" : "zh-Hans");
        }
        if (language == "pt") return std::string("pt-BR");
        if (language == "in") return std::string("id");
    }
    return supported_code(language);
}

// Each colon-separated LANGUAGE entry comes first, then only the first non-empty of LC_ALL,
// LC_MESSAGES and LANG. Repeats keep their first position. With LANGUAGE="de:en" and
// LANG="de_DE.UTF-8" the result is "de", "en", "de-DE". Empty entries, as in "de::en", give no
// tag.
std::vector<std::string> system_languages() {
    std::vector<std::string> tags;
    // Bytes of the environment that are not UTF-8 become U+FFFD, so every tag is text that can be shown and sent.
    auto add = [&tags](std::string_view posix_name) {
        auto tag = tag_from_posix_locale(detail::utf8_lossy(posix_name));
        if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(std::move(*tag));
    };
    for (const auto entry : split(environment("LANGUAGE"), ':')) add(entry);
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const auto value = environment(name); !value.empty()) {
            add(value);
            break;
        }
    }
    return tags;
}

// The first tag that normalizes wins, even when a later one would match exactly; an empty list
// gives FALLBACK_LANGUAGE.
std::string first_supported_language(const std::vector<std::string>& tags) {
    for (const auto& tag : tags) {
        if (auto code = normalize_language(tag)) return std::move(*code);
    }
    return std::string(FALLBACK_LANGUAGE);
}

// An unsupported or blank setting falls through to the system languages, just like no setting.
std::string effective_language(const std::optional<std::string>& setting) {
    if (setting) {
        if (auto code = normalize_language(*setting)) return std::move(*code);
    }
    return first_supported_language(system_languages());
}

// No reader, no file, malformed JSON or a top level that is not an object each give an empty
// table. String values are taken as they are, object values contribute only their "other" string,
// and anything else is skipped.
TranslationTable read_language_file(const AssetReader& assets, std::string_view code) {
    TranslationTable table;
    const auto bytes = assets ? assets("i18n/" + std::string(code) + ".json") : std::nullopt;
    if (!bytes) return table;
    const auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return table;  // also a parse failure (discarded value)
    for (const auto& [key, value] : doc.items()) {
        if (value.is_string()) {
            table.emplace(key, value.get<std::string>());
        } else if (value.is_object()) {
            const auto other = value.find("other");
            if (other != value.end() && other->is_string()) table.emplace(key, other->get<std::string>());
        }
    }
    return table;
}

// Both tables are read before the lock is taken, so translating threads are blocked only for the
// swap. For the fallback code only english is filled, and translate reaches it on its second
// lookup.
void load_language(const AssetReader& assets, std::string_view code) {
    LanguageState next;
    next.code = std::string(code);
    next.english = read_language_file(assets, FALLBACK_LANGUAGE);
    if (code != FALLBACK_LANGUAGE) next.table = read_language_file(assets, code);
    {
        std::unique_lock lock(state_mutex);
        std::swap(state, next);
    }
    // The previous tables are freed here, outside the lock.
}

// An empty code means load_language has not run yet.
std::string current_language() {
    std::shared_lock lock(state_mutex);
    return state.code.empty() ? std::string(FALLBACK_LANGUAGE) : state.code;
}

// Lookup order is the chosen table, then the fallback table, then the key itself. The text is
// returned by value, so nothing refers into the state after the lock is released.
std::string translate(std::string_view key) {
    std::shared_lock lock(state_mutex);
    if (const auto it = state.table.find(key); it != state.table.end()) return it->second;
    if (const auto it = state.english.find(key); it != state.english.end()) return it->second;
    return std::string(key);
}

// Each "{name}" is replaced by the first argument with that name. An unknown name or a missing '}'
// leaves the '{' as written, and scanning resumes just after it. With user=Ann, "Hi {user}, {x"
// becomes "Hi Ann, {x". Inserted values are not scanned again.
std::string translate_with(std::string_view key, std::span<const TranslationArg> args) {
    const std::string text = translate(key);
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto open = text.find('{', pos);
        if (open == std::string::npos) {
            out.append(text, pos);
            break;
        }
        out.append(text, pos, open - pos);
        const auto close = text.find('}', open + 1);
        if (close != std::string::npos) {
            const std::string_view name(text.data() + open + 1, close - open - 1);
            const auto arg = std::find_if(args.begin(), args.end(), [&](const auto& a) { return a.name == name; });
            if (arg != args.end()) {
                out.append(arg->value);
                pos = close + 1;
                continue;
            }
        }
        out.push_back('{');
        pos = open + 1;
    }
    return out;
}

std::string translate_with(std::string_view key, std::initializer_list<TranslationArg> args) {
    return translate_with(key, std::span<const TranslationArg>(args.begin(), args.size()));
}

std::string product_site(std::string_view slug) {
    const auto& sites = product_sites();
    const auto it = std::find_if(sites.hosts.begin(), sites.hosts.end(), [&](const auto& s) { return s.first == slug; });
    const std::string& host = it != sites.hosts.end() ? it->second : sites.maker_host;
    return host.empty() ? std::string() : "https://" + host;
}

// The fallback and pseudo locales map to the site root; any other code becomes its lowercased
// path, so "zh-Hant" gives "/zh-hant".
std::string language_path(std::string_view code) {
    if (code == FALLBACK_LANGUAGE || code == PSEUDO_LOCALE) return {};
    return "/" + to_lower(code);
}

void set_tray_item_text(TrayItemTexts& tray, std::string_view id, std::string_view text) {
    tray.set_item_text(id, text);
}

}  // namespace kelvra
