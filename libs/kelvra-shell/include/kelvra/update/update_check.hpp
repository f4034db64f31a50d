// The update check around the web-view shell's updater: endpoints and header, which of the two public keys
// verifies a release, and which offered version is really installed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webshell/updater.hpp"

namespace webshell {
class AppHandle;
}

namespace kelvra {

// One configured updater, as the check, the download and the install use it.
class UpdateSource {
public:
    virtual ~UpdateSource() = default;
    virtual webshell::UpdateResult<std::optional<webshell::UpdateRecord>> check() const = 0;
    virtual webshell::UpdateResult<std::vector<std::uint8_t>> download(const webshell::UpdateRecord& release) const = 0;
    virtual base::Status install(const std::vector<std::uint8_t>& installer,
                                 const webshell::UpdateRecord& release) const = 0;
};

// Builds the updater that trusts `public_key` (base64 of a public-key file).
using UpdaterFactory =
    std::function<base::Result<std::shared_ptr<const UpdateSource>>(const std::string& public_key)>;

struct CheckOutcome {
    enum class Kind { None, Available, Error };
    Kind kind = Kind::None;
    std::optional<webshell::UpdateRecord> update;
    bool rollback = false;
    std::string error;  // at most 160 characters
    std::shared_ptr<const UpdateSource> source;  // the updater that found the update
};

inline constexpr std::size_t kUpdateErrorChars = 160;
// The first 160 characters of an error message.
std::string update_error_text(std::string_view message);

// FNV-1a 64 of "kelvra-update:" + machine id, as 16 lower-case hexadecimal digits.
std::string update_id(std::string_view machine_id);
// The key id inside base64 text of a minisign public-key or signature file.
std::optional<std::array<std::uint8_t, 8>> minisign_key_id(std::string_view base64_text);
bool offer_if_version_differs(std::string_view running_version, const webshell::UpdateRecord& release);

// The override (only an https:// value, trailing slashes removed), then the primary and fallback base URLs,
// each followed by "/<slug>/<channel>/latest.json?v={{current_version}}". Empty base URLs are left out.
std::vector<std::string> update_endpoints(const char* override_value, std::string_view primary,
                                          std::string_view fallback, std::string_view slug, bool staging);

// The check with key 1, the second check when the release names key 2, then the offer rule.
CheckOutcome check_with_keys(const UpdaterFactory& build, const std::string& key1, const std::string& key2,
                             std::string_view running_version);

// The application's check: its endpoints, header, keys and installer arguments.
CheckOutcome check_for_update(const webshell::AppHandle& app, bool staging);

// Runs just before the installer starts: flags, sharing stopped, restart registration withdrawn,
// running.marker removed, analytics flushed.
void before_install_hook(const webshell::AppHandle& app);

// Arguments the installer gets for a quiet update that starts the new version hidden.
extern const std::vector<std::string> kUpdateInstallerArgs;

}  // namespace kelvra
