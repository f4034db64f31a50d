/*
 * Performs the update check. check_for_update builds the endpoint list and a factory that wraps a
 * configured webshell::Updater in an UpdateSource. check_with_keys asks the first release key's
 * updater for a release, and switches to the second key when the release signature names that key.
 * offer_rule then decides whether the found release is offered. The helpers those steps share live
 * here too: error text trimming, the hashed id sent in a request header, minisign key id
 * extraction, the installer arguments, and before_install_hook, which the updater runs before
 * starting the installer.
 */
#include "kelvra/update/update_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "kelvra/analytics.hpp"
#include "kelvra/crash.hpp"
#include "kelvra/flags.hpp"
#include "kelvra/log.hpp"
#include "kelvra/machine_id.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/service_config.hpp"
#include "kelvra/sharing_control.hpp"
#include "kelvra/shell.hpp"
#include "platform/system.hpp"
#include "kelvra/update/semver.hpp"
#include "minisign/minisign.hpp"
#include "utf8.hpp"
#include "webshell/app.hpp"

namespace kelvra {
namespace {

// The installer's quiet switch, then the arguments that start the new version hidden afterwards.
constexpr std::string_view kQuietSwitch = "/S";

// The message goes through update_error_text, so error outcomes carry text trimmed to
// kUpdateErrorChars characters.
CheckOutcome error_outcome(std::string_view message) {
    CheckOutcome outcome;
    outcome.kind = CheckOutcome::Kind::Error;
    outcome.error = update_error_text(message);
    return outcome;
}

// The offer rule: newer is offered; otherwise a different version only when the manifest asks for a rollback
// and the release's signed trusted comment allows it ("rollback:true"), so whoever serves the manifest cannot
// push an older release on its own. The comment is verified with the whole signature at download, before
// anything is installed.
CheckOutcome offer_rule(std::string_view running_version, webshell::UpdateRecord update,
                        std::shared_ptr<const UpdateSource> source) {
    auto running = parse_semver(running_version);
    if (!running) return error_outcome(running.error());
    auto offered = parse_semver(update.version);
    if (!offered) return error_outcome(offered.error());
    const auto order = compare_semver(*offered, *running);
    CheckOutcome outcome;
    if (order > 0) {
        outcome.kind = CheckOutcome::Kind::Available;
    } else {
        const auto flag = update.manifest.is_object() ? update.manifest.find("rollback") : update.manifest.end();
        const bool asks_rollback = flag != update.manifest.end() && flag->is_boolean() && flag->get<bool>() &&
                                   webshell::signed_comment_value(update.signature, "rollback") == "true";
        // An equal version is never offered, even when a rollback is asked for; the outcome keeps
        // its default kind in that case. rollback is set only when the offered version is older.
        if (!asks_rollback || order == 0) return outcome;
        outcome.kind = CheckOutcome::Kind::Available;
        outcome.rollback = order < 0;
    }
    // Only offered releases get the 900-second download timeout. The check itself uses the
    // 30-second timeout set in check_for_update.
    update.download_timeout = std::chrono::seconds(900);
    outcome.update = std::move(update);
    outcome.source = std::move(source);
    return outcome;
}

// Forwards each call to a webshell::Updater, so check_with_keys and run_cycle work only through
// the UpdateSource interface and keep the updater alive through a shared pointer.
class ShellUpdater final : public UpdateSource {
public:
    explicit ShellUpdater(webshell::Updater updater) : updater_(std::move(updater)) {}
    webshell::UpdateResult<std::optional<webshell::UpdateRecord>> check() const override { return updater_.check(); }
    webshell::UpdateResult<std::vector<std::uint8_t>> download(const webshell::UpdateRecord& release) const override {
        return updater_.download(release);
    }
    base::Status install(const std::vector<std::uint8_t>& installer,
                         const webshell::UpdateRecord& release) const override {
        return updater_.install(installer, release);
    }

private:
    webshell::Updater updater_;
};

}  // namespace

const std::vector<std::string> kUpdateInstallerArgs = {std::string(kQuietSwitch), "/R", "/ARGS", "--autostart",
                                                       "--updated"};

// Lossy-decodes to UTF-8, then counts as characters only the bytes that are not continuation bytes
// (10xxxxxx). It cuts just before the lead byte that would start character kUpdateErrorChars + 1,
// so a multi-byte character is never split; for example, "é" is two bytes but counts once.
std::string update_error_text(std::string_view message) {
    const std::string text = detail::utf8_lossy(message);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == kUpdateErrorChars) return text.substr(0, i);
    }
    return text;
}

// Mixes a fixed prefix and then the machine id in byte by byte, xoring each byte and multiplying
// by a 64-bit constant, and prints the result as 16 lowercase hex digits. Requests therefore carry
// this hash rather than the machine id itself.
std::string update_id(std::string_view machine_id) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto mix = [&hash](std::string_view bytes) {
        for (unsigned char c : bytes) {
            hash ^= c;
            hash *= 0x100000001b3ULL;
        }
    };
    mix("kelvra-update:");
    mix(machine_id);
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

// Decodes the whole text from base64, takes the second line of the result, and decodes that line
// again. The key id is read from bytes 2 to 9, after the two-byte algorithm tag of the minisign
// format. A result with no second line, or a decoded line shorter than 10 bytes, yields nothing.
std::optional<std::array<std::uint8_t, 8>> minisign_key_id(std::string_view base64_text) {
    const auto file = minisign::base64_decode(base64_text);
    if (!file || !detail::is_valid_utf8(*file)) return std::nullopt;
    const std::size_t first_end = file->find('\n');
    if (first_end == std::string::npos) return std::nullopt;
    std::string_view second = std::string_view(*file).substr(first_end + 1);
    second = second.substr(0, second.find('\n'));
    const auto line = minisign::base64_decode(second);
    if (!line || line->size() < 10) return std::nullopt;
    std::array<std::uint8_t, 8> id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>((*line)[2 + i]);
    return id;
}

// Serves as the updater's version test, so the updater reports any release whose version string
// differs. offer_rule then decides between upgrade, rollback or nothing.
bool offer_if_version_differs(std::string_view running_version, const webshell::UpdateRecord& release) {
    return release.version != running_version;
}

std::vector<std::string> update_endpoints(const char* override_value, std::string_view primary,
                                          std::string_view fallback, std::string_view slug, bool staging) {
    const std::string tail =
        "/" + std::string(slug) + "/" + (staging ? "staging" : "stable") + "/latest.json?v={{current_version}}";
    std::vector<std::string> endpoints;
    const auto add = [&](std::string base) {
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (!base.empty()) endpoints.push_back(base + tail);
    };
    if (override_value != nullptr && std::string_view(override_value).starts_with("https://")) add(override_value);
    add(std::string(primary));
    add(std::string(fallback));
    return endpoints;
}

CheckOutcome check_with_keys(const UpdaterFactory& build, const std::string& key1, const std::string& key2,
                             std::string_view running_version) {
    auto first = build(key1);
    if (!first) return error_outcome(first.error());
    std::shared_ptr<const UpdateSource> source = *first;
    auto found = source->check();
    if (const auto* error = std::get_if<webshell::UpdateError>(&found)) return error_outcome(error->message);
    auto update = std::get<std::optional<webshell::UpdateRecord>>(std::move(found));
    if (!update) return {};

    // Compares key ids only. A release signed with key1, with an unknown key, or with an
    // unreadable signature stays with the first updater. When key2 matches, the check is repeated
    // so that the returned source is the one built with key2.
    const auto signed_by = minisign_key_id(update->signature);
    if (signed_by && signed_by != minisign_key_id(key1) && signed_by == minisign_key_id(key2)) {
        auto second = build(key2);
        if (!second) return error_outcome(second.error());
        source = *second;
        auto again = source->check();
        if (const auto* error = std::get_if<webshell::UpdateError>(&again)) return error_outcome(error->message);
        update = std::get<std::optional<webshell::UpdateRecord>>(std::move(again));
        if (!update) return {};
    }
    return offer_rule(running_version, std::move(*update), std::move(source));
}

CheckOutcome check_for_update(const webshell::AppHandle& app, bool staging) {
    const ServiceConfig& services = service_config();
    const Shell& shell = app.state<Shell>();
    const std::string id = update_id(read_machine_id(shell_system(app).folders()).id);
    const std::vector<std::string> endpoints = update_endpoints(
        std::getenv("KELVRA_UPDATE_ENDPOINT"), services.update_primary_url, services.update_fallback_url, shell.slug,
        staging);
    const std::string version = app.config().version;
    // The factory captures the locals above by reference, and it is called only inside
    // check_with_keys, before this function returns. The before_install callback copies app
    // instead, because it runs later, during the install.
    const UpdaterFactory build = [&](const std::string& key) -> base::Result<std::shared_ptr<const UpdateSource>> {
        webshell::UpdaterConfig config;
        config.endpoints = endpoints;
        config.headers = {{"X-Kelvra-Update-Id", id}};
        config.timeout = std::chrono::seconds(30);
        config.public_key = key;
        config.current_version = version;
        config.version_test = offer_if_version_differs;
        config.installer_args = kUpdateInstallerArgs;
        config.before_install = [app] { before_install_hook(app); };
        config.package_name = shell.slug;
        config.ca_file = services.update_ca_file;
        auto updater = webshell::Updater::build(std::move(config));
        if (!updater) return base::Error{updater.error()};
        return std::shared_ptr<const UpdateSource>(std::make_shared<ShellUpdater>(std::move(*updater)));
    };
    return check_with_keys(build, services.update_public_key_1, services.update_public_key_2, version);
}

// installer_launched is set first; run_cycle reads it after a failed install to decide whether to
// relaunch. Then sharing is stopped, the restart registration is dropped and running.marker is
// removed. Analytics get up to 1.5 seconds to flush.
void before_install_hook(const webshell::AppHandle& app) {
    installer_launched.store(true);
    app_exiting.store(true);
    mark_expected_exit(0);  // the installer ends this process; no crash watcher counts that as a crash
    app_log(app, "update: stopping sharing before the installer runs");
    Shell& shell = app.state<Shell>();
    stop_sharing(app, shell.sharing_record);
    unregister_restart();
    std::error_code ignored;
    std::filesystem::remove(shell.data_dir / "running.marker", ignored);
    (void)flush_at_exit(std::chrono::milliseconds(1500));
}

}  // namespace kelvra
