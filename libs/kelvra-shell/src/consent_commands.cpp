/*
 * Carries out the choices made on the consent screen. accept_consent builds a record for the
 * current version and stores it in memory, then on disk with a backup, and mirrors it into the
 * settings. It then tracks the choice, sets autostart, starts sharing, calls the optional hook and
 * tells the page. revoke_consent undoes these steps, and decline only tracks the choice and exits.
 */
#include "kelvra/consent_commands.hpp"

#include "kelvra/analytics.hpp"
#include "kelvra/autostart.hpp"
#include "kelvra/consent.hpp"
#include "kelvra/files.hpp"
#include "kelvra/i18n.hpp"
#include "kelvra/log.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/settings.hpp"
#include "kelvra/sharing_control.hpp"
#include "kelvra/shell.hpp"
#include "platform/system.hpp"
#include "webshell/app.hpp"
#include "white_space.hpp"

#include <filesystem>
#include <system_error>

namespace kelvra {

namespace {

constexpr std::string_view kConsentEvent = "kelvra://consent";

nlohmann::json seconds_on_screen() {
    const auto seconds = consent_screen_seconds();
    return seconds ? nlohmann::json(*seconds) : nlohmann::json(nullptr);
}

std::filesystem::path consent_backup_path(const ConsentStore& store) {
    return sibling_path(store.path(), ".bak.json");
}

// The backup is written only after the main file is saved. A failed write is logged, not returned:
// the in-memory record already holds the consent, so it applies until the app exits.
void save_consent(const webshell::AppHandle& app, const ConsentStore& store, const ConsentRecord& record) {
    base::Status saved = write_consent_file(store.path(), record);
    if (saved) saved = write_consent_file(consent_backup_path(store), record);
    if (!saved) app_log(app, "consent: couldn't save (" + saved.error() + "); valid for this run");
}

void call_consent_hook(const webshell::AppHandle& app, const Shell& shell, bool given) {
    if (shell.consent_hook) (*shell.consent_hook)(app, given);
}

}  // namespace

InfoSnapshot accept_consent(const webshell::AppHandle& app, bool autostart, const std::optional<std::string>& consent_text,
                            const std::optional<std::string>& locale) {
    Shell& shell = app.state<Shell>();
    ConsentRecord record;
    record.version = CONSENT_VERSION;

    // Blank or missing text isn't stored, and any earlier text setting stays.
    if (consent_text && !detail::is_blank(*consent_text)) {
        settings_set(shell.settings_store, settings_keys::consent_text, *consent_text);
        record.text = *consent_text;
    }
    // The page's locale is kept only if normalize_language accepts it; otherwise the current
    // language is recorded.
    record.locale = locale && normalize_language(*locale) ? *locale : current_language();
    settings_set(shell.settings_store, settings_keys::consent_locale, *record.locale);

    const auto previous = consent_record(shell.consent_store);
    // Set only when an earlier record of another version exists. Accepting again at the same
    // version, or with no earlier record, leaves it null.
    const nlohmann::json previous_version =
        previous && previous->version != CONSENT_VERSION ? nlohmann::json(previous->version) : nlohmann::json(nullptr);
    // On re-consent after a version change, with autostart wanted in the settings, autostart is
    // reconciled from that stored wish instead of the page's choice.
    const bool reconsent =
        !previous_version.is_null() && settings_get_bool(shell.settings_store, settings_keys::autostart_wanted);

    const std::uint64_t now = shell_system(app).clock().unix_now_secs();
    record.accepted_at = now;
    // The memory store is updated before the disk write, so a failed save still counts for this
    // run.
    shell.consent_store.replace(record);
    save_consent(app, shell.consent_store, record);
    settings_set(shell.settings_store, settings_keys::consent, {{"acceptedAt", now}, {"version", CONSENT_VERSION}});

    track_event("consent_accepted", {{"$set", {{"consented", true}}},
                                     {"autostart", autostart},
                                     {"previous_version", previous_version},
                                     {"seconds_on_screen", seconds_on_screen()}});
    if (reconsent) {
        reconcile_autostart(app);
    } else {
        (void)apply_autostart(app, autostart, "consent");
    }
    start_sharing(app, shell.sharing_record);
    call_consent_hook(app, shell, true);
    (void)app.emit(kConsentEvent, true);
    return info_snapshot(app);
}

void decline(const webshell::AppHandle& app) {
    track_event("consent_declined", {{"seconds_on_screen", seconds_on_screen()}});
    app.exit(0);
}

void revoke_consent(const webshell::AppHandle& app) {
    Shell& shell = app.state<Shell>();
    // Sharing stops before the record is cleared. The files are removed with errors ignored, so a
    // missing file is not a problem.
    stop_sharing(app, shell.sharing_record);
    shell.consent_store.clear();
    std::error_code ignored;
    std::filesystem::remove(shell.consent_store.path(), ignored);
    std::filesystem::remove(consent_backup_path(shell.consent_store), ignored);
    settings_remove(shell.settings_store, settings_keys::consent);
    track_event("consent_revoked", {{"$set", {{"consented", false}}}});
    (void)apply_autostart(app, false, "revoke");
    call_consent_hook(app, shell, false);
    (void)app.emit(kConsentEvent, false);
}

}  // namespace kelvra
