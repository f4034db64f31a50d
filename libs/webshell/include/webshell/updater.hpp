// The application updater: asks update endpoints for a release manifest, downloads the offered installer
// into memory and checks its minisign signature, and hands it to the installer.
//
// Manifest (JSON object, served at each endpoint):
//   {"version": "0.3.2", "url": "https://.../Dayglass-0.3.2-setup.run",
//    "signature": "<base64 of the installer's .minisig file>", "rollback": false, ...}
// Only "version", "url" and "signature" are required; the whole object is kept for the caller.
//
// The signature's trusted comment must name the version it was signed for ("version:<v>" among its
// space-separated words), and that version must be the offered one. A release that may replace a newer one
// carries "rollback:true" there too, so only the holder of the signing key can allow a downgrade.
//
// Everything here blocks on the network or the disk: call it from a worker thread, never from the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace webshell {

// One release as a manifest offers it.
struct UpdateRecord {
    std::string version;
    std::string url;
    std::string signature;  // base64 of the .minisig file's text
    nlohmann::json manifest;
    std::string endpoint;  // the endpoint that answered
    std::chrono::seconds download_timeout{900};
};

struct UpdaterConfig {
    // Endpoint URLs, tried in order; "{{current_version}}" is replaced with current_version.
    std::vector<std::string> endpoints;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::seconds timeout{30};
    // The trusted key: base64 of a two-line minisign public-key file.
    std::string public_key;
    std::string current_version;
    // Whether a release of the manifest is offered; the default offers any version other than the running one.
    std::function<bool(std::string_view current_version, const UpdateRecord& release)> version_test;
    // The installer is started as: /bin/sh <installer> <installer_args...>
    std::vector<std::string> installer_args;
    // Runs just before the installer starts.
    std::function<void()> before_install;
    // Names the installer's temporary folder: "<package_name>-<version>-updater-XXXXXX".
    std::string package_name;
    // Trusted certificate authorities in place of the system's (a PEM file); empty uses the system's.
    std::string ca_file;
    // Largest manifest and installer accepted.
    std::size_t max_manifest_bytes = 1 << 20;
    std::size_t max_installer_bytes = 256u << 20;
};

struct UpdateError {
    enum class Kind { Network, Signature, Install };
    Kind kind = Kind::Network;
    std::string message;
};

template <class T>
using UpdateResult = std::variant<T, UpdateError>;

class Updater {
public:
    // Refuses endpoints that are not https URLs and a public key that does not decode.
    static base::Result<Updater> build(UpdaterConfig config);

    // The first endpoint that answers with a usable manifest decides: a release the version test offers, or
    // none. When no endpoint does, the last endpoint's error (no answer, an error status, or a manifest that
    // cannot be used).
    UpdateResult<std::optional<UpdateRecord>> check() const;
    // The installer's bytes, checked against the configured key and the record's version.
    UpdateResult<std::vector<std::uint8_t>> download(const UpdateRecord& release) const;
    // Writes the installer into a new temporary folder (under installer_file_name of its URL), runs the
    // before-install hook and starts the installer as "/bin/sh <installer> <installer_args...>" without waiting
    // for it, so a temporary folder mounted noexec does not matter. The caller ends the application afterwards.
    base::Status install(const std::vector<std::uint8_t>& installer, const UpdateRecord& release) const;

    const UpdaterConfig& config() const { return config_; }

private:
    explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
    UpdaterConfig config_;
};

// The release a manifest's text offers; an error for anything but a JSON object with the three texts and an
// https installer address.
UpdateResult<UpdateRecord> parse_update_manifest(std::string_view endpoint, std::string_view body);

// Checks installer bytes against a signature (base64 of a .minisig file) made with `public_key` (base64 of a
// public-key file) for `version`. Every error is of kind Signature.
std::optional<UpdateError> verify_release(std::string_view public_key, std::string_view signature,
                                          std::string_view version, const std::vector<std::uint8_t>& bytes);

// The installer's file name: the last path segment of its URL with its %-escapes decoded, so that a name like
// "Dayglass-0.3.2-setup (c-abc123-spring).run" reaches the installer (which records it) as it was published.
// A name that is not one plain file name (empty, a dot name, a slash, control characters, invalid UTF-8 or
// escapes, too long) gives "installer.run" instead.
std::string installer_file_name(std::string_view url);

// The value of the "<name>:<value>" word of a signature's trusted comment (`signature`: base64 of a .minisig
// file); none when the signature cannot be read or its comment has no such word. The comment is what the key
// holder signed only once download() has verified the signature; a caller that decides on it before then
// must not install unless that download succeeds.
std::optional<std::string> signed_comment_value(std::string_view signature, std::string_view name);

}  // namespace webshell
