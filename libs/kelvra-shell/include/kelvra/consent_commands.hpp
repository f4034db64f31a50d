// The consent commands: accept (record the agreement and start what it allows), decline (report and end the
// program) and revoke (withdraw an agreement and undo what accepting did).
#pragma once

#include <optional>
#include <string>

#include "kelvra/info.hpp"

namespace webshell {
class AppHandle;
}

namespace kelvra {

// Consent is valid from the moment the record is replaced in memory, even when consent.json cannot be written.
// `consent_text` is stored only when it is not blank; `locale` is kept as sent when it names a supported
// language, else the language in use is recorded. Answers with the snapshot after the change.
InfoSnapshot accept_consent(const webshell::AppHandle& app, bool autostart, const std::optional<std::string>& consent_text,
                            const std::optional<std::string>& locale);

// Reports the refusal and asks the application to exit with code 0. Stores nothing.
void decline(const webshell::AppHandle& app);

// Stops sharing, drops the record and its files, removes "shell.consent", switches start at login off and
// tells the application and the page.
void revoke_consent(const webshell::AppHandle& app);

}  // namespace kelvra
