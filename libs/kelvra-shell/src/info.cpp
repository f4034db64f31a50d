/*
 * Gathers what the interface shows about the app into one snapshot: identity, version, consent,
 * autostart, the sharing SDK's status, the language choices and links to the legal pages.
 * info_json turns that snapshot into JSON with camelCase keys, using null for absent texts.
 * set_language validates and stores a language choice, loads its translations, relabels the tray
 * and runs the optional hook. It then logs the change, reports it to analytics, emits an event and
 * returns a fresh snapshot.
 */
#include "kelvra/info.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/autostart.hpp"
#include "kelvra/consent.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/log.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/setup.hpp"
#include "kelvra/shell.hpp"
#include "kelvra/tray.hpp"
#include "webshell/app.hpp"
#include "white_space.hpp"

#include <utility>

namespace kelvra {

namespace {

// Every field comes from one snapshot, so they all describe the same moment; its texts are moved
// out rather than copied.
InfoSharing sharing_info(const Sharing& record) {
    SharingSnapshot snapshot = sharing_snapshot(record);
    InfoSharing out;
    out.integrated = snapshot.integrated;
    out.state = std::move(snapshot.status.state);
    out.detail = std::move(snapshot.status.detail);
    out.owner = std::move(snapshot.status.owner);
    out.device_id = std::move(snapshot.status.device_id);
    out.native_version = std::move(snapshot.status.native_version);
    out.running = snapshot.status.running;
    return out;
}

// An absent text becomes JSON null rather than "".
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// locale is the language loaded last, not the stored setting. language_setting is the raw stored
// value, "" when the system default is followed, and system_locale is what the environment alone
// would pick.
InfoSnapshot info_snapshot(const webshell::AppHandle& app) {
    Shell& shell = app.state<Shell>();
    InfoSnapshot info;
    info.app_id = shell.slug;
    info.app_name = shell.display_name;
    info.version = app.config().version;
    info.consent_version = CONSENT_VERSION;
    // Consent appears only when an acceptance time is recorded, and it always carries the current
    // CONSENT_VERSION.
    if (const auto accepted_at = consent_accepted_at(shell)) info.consent = InfoConsent{CONSENT_VERSION, *accepted_at};
    const AutostartState autostart = read_autostart_state(app);
    info.autostart = autostart == AutostartState::on;
    info.autostart_state = std::string(autostart_state_text(autostart));
    info.sdk = sharing_info(shell.sharing_record);

    info.locale = current_language();
    // A slug with no configured host gives an empty site, and so empty terms and privacy URLs.
    const std::string site = product_site(shell.slug);
    info.terms_url = legal_page_url(site, info.locale, "/terms/");
    info.privacy_url = legal_page_url(site, info.locale, "/privacy/");
    info.language_setting = settings_get_string(shell.settings_store, settings_keys::language).value_or("");
    info.system_languages = system_languages();
    info.system_locale = first_supported_language(info.system_languages);
    info.rtl = info.locale == "ar";
    info.locales.assign(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end());
    if (pseudo_locale_enabled()) info.locales.emplace_back(PSEUDO_LOCALE);
    return info;
}

std::string legal_page_url(std::string_view site, std::string_view language, std::string_view page) {
    if (site.empty()) return {};
    return std::string(site) + language_path(language) + std::string(page);
}

nlohmann::ordered_json info_json(const InfoSnapshot& info) {
    nlohmann::ordered_json consent = nullptr;
    if (info.consent) consent = {{"version", info.consent->version}, {"acceptedAt", info.consent->accepted_at}};
    nlohmann::ordered_json sdk = nlohmann::ordered_json::object();
    sdk["integrated"] = info.sdk.integrated;
    sdk["state"] = info.sdk.state;
    sdk["detail"] = optional_text(info.sdk.detail);
    sdk["owner"] = optional_text(info.sdk.owner);
    sdk["deviceId"] = optional_text(info.sdk.device_id);
    sdk["nativeVersion"] = optional_text(info.sdk.native_version);
    sdk["running"] = info.sdk.running;

    // ordered_json keeps insertion order, so keys are written in the order set here.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["appId"] = info.app_id;
    out["appName"] = info.app_name;
    out["version"] = info.version;
    out["consentVersion"] = info.consent_version;
    out["consent"] = std::move(consent);
    out["autostart"] = info.autostart;
    out["autostartState"] = info.autostart_state;
    out["sdk"] = std::move(sdk);
    out["termsUrl"] = info.terms_url;
    out["privacyUrl"] = info.privacy_url;
    out["locale"] = info.locale;
    out["languageSetting"] = info.language_setting;
    out["systemLocale"] = info.system_locale;
    out["systemLanguages"] = info.system_languages;
    out["rtl"] = info.rtl;
    out["locales"] = info.locales;
    return out;
}

std::string serialize_info(const InfoSnapshot& snapshot) { return webshell::reply_text(info_json(snapshot)); }

// Blank or all-white-space input clears the choice, stored as "", so the system languages decide.
// Any other input must normalize, and an unsupported one returns an error before any state
// changes. The tray and the hook run after load_language, so they see the new texts.
base::Result<InfoSnapshot> set_language(const webshell::AppHandle& app, std::string_view lang) {
    const std::string_view wanted = detail::trim_white_space(lang);
    std::string stored;
    if (!wanted.empty()) {
        auto code = normalize_language(wanted);
        if (!code) return base::Error{"unsupported language"};
        stored = std::move(*code);
    }
    Shell& shell = app.state<Shell>();
    // Read before load_language replaces the state, so the analytics event can report the old
    // language.
    const std::string from = current_language();
    settings_set(shell.settings_store, settings_keys::language, stored);

    const std::string effective =
        effective_language(stored.empty() ? std::nullopt : std::optional<std::string>(stored));
    load_language(asset_reader(app), effective);
    relabel_tray(app);
    if (shell.language_hook) (*shell.language_hook)(app);
    // A cleared choice logs, for example, "language: system default -> de".
    app_log(app, "language: " + std::string(stored.empty() ? "system default" : "chosen") + " -> " + effective);

    set_super_property("ui_language", effective);
    track_event("language_changed", {{"$set", {{"ui_language", effective}}},
                                     {"from", from},
                                     {"system_default", stored.empty()},
                                     {"to", effective}});
    (void)app.emit("kelvra://language", effective);
    return info_snapshot(app);
}

}  // namespace kelvra
