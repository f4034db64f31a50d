// Languages and translation on the native side: the supported languages, mapping of any language tag onto
// one of them, the process-wide translation table (English fallback, placeholders) and the product web
// sites with their per-language paths.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvra {

// The supported languages, in the order the language menu lists them.
inline constexpr std::array<std::string_view, 20> SUPPORTED_LANGUAGES = {
    "en", "de", "fr", "es", "pt-BR", "it", "ja", "pl", "tr", "id",
    "nl", "ko", "zh-Hans", "zh-Hant", "vi", "th", "ar", "hi", "uk", "sv"};
inline constexpr std::string_view FALLBACK_LANGUAGE = "en";
// Supported in addition only while KELVRA_PSEUDO_LOCALE is exactly "1".
inline constexpr std::string_view PSEUDO_LOCALE = "en-XA";

struct TranslationKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
// Translation key -> text.
using TranslationTable = std::unordered_map<std::string, std::string, TranslationKeyHash, std::equal_to<>>;

// Reads one embedded asset ("i18n/de.json"); none when the asset does not exist.
using AssetReader = std::function<std::optional<std::string>(std::string_view path)>;

bool pseudo_locale_enabled();

// The supported code a language tag stands for ("zh_TW" -> "zh-Hant", "PT-pt" -> "pt-BR", "de-AT" -> "de").
std::optional<std::string> normalize_language(std::string_view tag);

// The user's preferred interface languages, most preferred first: the entries of LANGUAGE (a colon list),
// then the locale of LC_ALL, else LC_MESSAGES, else LANG. POSIX names become tags (pt_BR.UTF-8@euro ->
// pt-BR); "C" and "POSIX" name no language.
std::vector<std::string> system_languages();

// The first tag that normalize_language accepts, as its code; "en" when none does.
std::string first_supported_language(const std::vector<std::string>& tags);

// The setting's language when it names one, otherwise the first supported system language, else "en".
std::string effective_language(const std::optional<std::string>& setting);

// The texts of "i18n/<code>.json": texts as they are, plural objects as their "other" form. A missing or
// malformed file gives the empty table.
TranslationTable read_language_file(const AssetReader& assets, std::string_view code);

// Makes code the language in effect for translate() on every thread.
void load_language(const AssetReader& assets, std::string_view code);

// The language in effect; "en" until a language is loaded.
std::string current_language();

// The text of key in the language in effect, else in English, else the key itself.
std::string translate(std::string_view key);

struct TranslationArg {
    std::string_view name;
    std::string_view value;
};
// translate() with every "{name}" of an argument replaced by its value, inserted as it is. A placeholder
// without an argument, and a lone "{", stay in the text as written.
std::string translate_with(std::string_view key, std::span<const TranslationArg> args);
std::string translate_with(std::string_view key, std::initializer_list<TranslationArg> args);

// "https://" and the host of the product's web site; the maker's own site for any other slug. The hosts
// are build configuration; the empty text when the host in question is not configured.
std::string product_site(std::string_view slug);

// Path of a language on a product site: "" for "en" and "en-XA", otherwise "/" and the code in lower
// case ("/pt-br").
std::string language_path(std::string_view code);

// The tray's side of relabelling: sets the text of a plain or check item with that id on the event-loop
// thread, and leaves unknown ids, submenus and predefined items alone.
class TrayItemTexts {
public:
    virtual ~TrayItemTexts() = default;
    virtual void set_item_text(std::string_view id, std::string_view text) = 0;
};

// Relabels one tray menu item (after a language change).
void set_tray_item_text(TrayItemTexts& tray, std::string_view id, std::string_view text);

}  // namespace kelvra
