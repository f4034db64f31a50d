/*
 * Checks the configured endpoints for a release manifest, downloads the installer it names,
 * verifies that installer against a minisign public key and starts it. check() walks the endpoints
 * in order. It fills the current version into each one, fetches it with fetch() and parses it with
 * parse_update_manifest(). The first usable manifest decides, and version_test says whether it is
 * an update. download() fetches the record's https URL and returns the bytes only once
 * verify_release() accepts both the signature and the version named in its trusted comment.
 * install() writes those bytes into a new temporary folder and starts them under /bin/sh in a
 * session of their own, without waiting for them.
 */
#include "webshell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "minisign/minisign.hpp"

// Passed to posix_spawn, so the installer inherits this process's environment.
extern char** environ;

namespace webshell {
namespace {

constexpr std::string_view kVersionPlaceholder = "{{current_version}}";
// The installer is a shell script with its archive appended.
constexpr std::string_view kShell = "/bin/sh";

// Network covers both unreachable endpoints and unusable manifests; Signature errors come only
// from verify_release.
UpdateError network_error(std::string message) { return {UpdateError::Kind::Network, std::move(message)}; }
UpdateError signature_error(std::string message) { return {UpdateError::Kind::Signature, std::move(message)}; }

// libcurl's global init must run once before any handle is used, so call_once lets whichever
// thread fetches first do it for the whole process.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Accumulates one response for collect(); limit is the largest total body accepted, and too_large
// records that the size cap, not the network, ended the transfer.
struct Body {
    std::string bytes;
    std::size_t limit = 0;
    bool too_large = false;
};

// libcurl write callback: each chunk is size*count bytes, and returning anything but n makes
// libcurl abort the transfer with a write error. With limit 100, 90 bytes stored and a 20-byte
// chunk arriving, 110 > 100 sets too_large and stops. With limit 0, any non-empty body is too
// large.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    if (body->bytes.size() + n > body->limit) {
        body->too_large = true;
        return 0;  // ends the transfer
    }
    body->bytes.append(data, n);
    return n;
}

// The pointers are borrowed and must outlive the fetch() call. Null headers send none, and a null
// or empty ca_file keeps libcurl's default CA bundle; timeout bounds the whole transfer.
struct FetchOptions {
    const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
    std::chrono::seconds timeout{30};
    std::size_t limit = 0;
    const std::string* ca_file = nullptr;
};

// GETs an https URL without following redirects or using a proxy; the body when the answer is a 2xx.
base::Result<std::string> fetch(const std::string& url, const FetchOptions& options) {
    init_curl();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return base::Error{"cannot start a request"};
    Body body{.bytes = {}, .limit = options.limit};
    curl_slist* header_list = nullptr;
    if (options.headers != nullptr)
        for (const auto& [name, value] : *options.headers)
            header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only https is allowed, so a URL with any other scheme fails in curl_easy_perform instead of
    // being fetched.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for its timeouts, since fetch() can run on any thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count() * 1000));
    // The connect phase gets the transfer timeout capped at 30 s: a 120 s timeout connects within
    // 30000 ms, a 10 s one within 10000 ms.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(options.timeout.count(), 30) * 1000));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    if (options.ca_file != nullptr && !options.ca_file->empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
    const CURLcode code = curl_easy_perform(curl);
    // Read before curl_easy_cleanup frees the handle; it stays 0 when no response arrived.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(header_list);

    // Checked before the curl code because the size abort also yields a write error; after it come
    // the transport error (the detailed buffer preferred), then 3xx, then any other non-2xx.
    if (body.too_large) return base::Error{url + ": the answer is larger than " + std::to_string(options.limit) + " bytes"};
    if (code != CURLE_OK)
        return base::Error{url + ": " + (error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code))};
    if (status >= 300 && status < 400) return base::Error{url + ": redirected (HTTP " + std::to_string(status) + "), not followed"};
    if (status < 200 || status >= 300) return base::Error{url + ": HTTP " + std::to_string(status)};
    return std::move(body.bytes);
}

// The "<name>:<value>" word of a trusted comment.
std::optional<std::string> comment_value(std::string_view comment, std::string_view name) {
    // Splits the comment at single spaces and returns the first word that begins with name
    // followed by ':'. For "timestamp:12 version:1.4.0" and name "version" this gives "1.4.0";
    // "versions:2" does not match, and "version:" gives an empty string.
    std::size_t at = 0;
    while (at < comment.size()) {
        const std::size_t end = std::min(comment.find(' ', at), comment.size());
        const std::string_view word = comment.substr(at, end - at);
        if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == ':')
            return std::string(word.substr(name.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes past the inserted text, so a replacement that itself contains `from` is
    // not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Whether no array or object in the JSON text nests deeper than `limit`: copying a parsed value recurses once
// per level, so a hostile manifest must not get that far.
bool nesting_within(std::string_view text, int limit) {
    // Counts brackets only outside strings; inside one, a backslash skips the next character so
    // that \" does not end it. With limit 64, the 65th open '[' or '{' returns false. Whether the
    // text is valid JSON is left to the parser.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

// Every failure here is a Network error, so check() treats a malformed manifest like an
// unreachable endpoint and tries the next one. On success the record keeps the whole parsed object
// in manifest, along with the endpoint it came from.
UpdateResult<UpdateRecord> parse_update_manifest(std::string_view endpoint_view, std::string_view body) {
    const std::string endpoint(endpoint_view);
    // Run before parsing, so a deeply nested body never reaches the recursive copy.
    if (!nesting_within(body, 64)) return network_error(endpoint + ": the manifest nests too deeply");
    // With no callback and exceptions off, invalid JSON yields a discarded value instead of
    // throwing.
    nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return network_error(endpoint + ": the manifest is not a JSON object");
    UpdateRecord record;
    // Each required key is paired with the record field it fills; the first one that is missing,
    // not a string or empty ends parsing with its name in the message.
    for (auto [key, field] : {std::pair{"version", &record.version}, std::pair{"url", &record.url},
                              std::pair{"signature", &record.signature}}) {
        const auto it = manifest.find(key);
        if (it == manifest.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return network_error(endpoint + ": the manifest has no \"" + key + "\" text");
        *field = it->get<std::string>();
    }
    if (!record.url.starts_with("https://")) return network_error(endpoint + ": the installer's address is not https");
    record.manifest = std::move(manifest);
    record.endpoint = endpoint;
    return record;
}

base::Result<Updater> Updater::build(UpdaterConfig config) {
    if (config.endpoints.empty()) return base::Error{"no update endpoint is configured"};
    for (const std::string& endpoint : config.endpoints) {
        if (!endpoint.starts_with("https://") || endpoint.size() <= 8 ||
            endpoint.find_first_of(" \t\r\n") != std::string::npos)
            return base::Error{"not an https URL: " + endpoint};
    }
    const auto key_text = minisign::base64_decode(config.public_key);
    if (!key_text) return base::Error{"the update public key is not base64"};
    if (auto key = minisign::parse_public_key(*key_text); !key) return base::Error{"the update public key: " + key.error()};
    if (!config.version_test)
        config.version_test = [](std::string_view current, const UpdateRecord& release) { return release.version != current; };
    return Updater(std::move(config));
}

// An endpoint that fails to fetch or gives no usable manifest is skipped and its error remembered,
// so when none works the caller sees the last failure. The first usable manifest ends the search.
// If version_test rejects it, the result is an empty optional and later endpoints are not asked.
UpdateResult<std::optional<UpdateRecord>> Updater::check() const {
    UpdateError last = network_error("no update endpoint answered");
    for (const std::string& pattern : config_.endpoints) {
        const std::string endpoint = replace_all(pattern, kVersionPlaceholder, config_.current_version);
        auto body = fetch(endpoint, {.headers = &config_.headers, .timeout = config_.timeout,
                                     .limit = config_.max_manifest_bytes, .ca_file = &config_.ca_file});
        if (!body) {
            last = network_error(body.error());
            continue;
        }
        // A 2xx answer that is no usable manifest (a captive portal's page) counts like no answer.
        auto parsed = parse_update_manifest(endpoint, *body);
        if (auto* error = std::get_if<UpdateError>(&parsed)) {
            last = std::move(*error);
            continue;
        }
        auto& record = std::get<UpdateRecord>(parsed);
        if (!config_.version_test(config_.current_version, record)) return std::optional<UpdateRecord>{};
        return std::optional<UpdateRecord>(std::move(record));
    }
    return last;
}

// Decodes and parses the key and the signature, verifies the bytes, and then requires the trusted
// comment's version word to equal `version`. A correctly signed installer of another release is
// therefore refused when a manifest offers it under a different version. Returns nullopt on
// success.
std::optional<UpdateError> verify_release(std::string_view public_key, std::string_view signature,
                                          std::string_view version, const std::vector<std::uint8_t>& bytes) {
    const auto key_text = minisign::base64_decode(public_key);
    if (!key_text) return signature_error("the public key is not base64");
    auto key = minisign::parse_public_key(*key_text);
    if (!key) return signature_error("the public key cannot be read: " + key.error());
    const auto signature_text = minisign::base64_decode(signature);
    if (!signature_text) return signature_error("the signature is not base64");
    auto parsed = minisign::parse_signature(*signature_text);
    if (!parsed) return signature_error("the signature cannot be read: " + parsed.error());
    if (auto checked = minisign::verify(*key, *parsed, std::span(bytes.data(), bytes.size())); !checked)
        return signature_error(checked.error());
    const auto signed_for = comment_value(parsed->trusted_comment, "version");
    if (!signed_for) return signature_error("the signature names no version");
    if (*signed_for != version)
        return signature_error("the signature is for version " + *signed_for + ", not " + std::string(version));
    return std::nullopt;
}

std::string installer_file_name(std::string_view url) {
    const std::string_view path = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    constexpr std::string_view kFallback = "installer.run";
    // Returns -1 past the end, so a trailing "%" or "%4" leads to the fallback.
    const auto hex = [&](std::size_t at) -> int {
        if (at >= last.size()) return -1;
        const char c = last[at];
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string name;
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (last[i] != '%') {
            name += last[i];
            continue;
        }
        const int high = hex(i + 1);
        const int low = hex(i + 2);
        if (high < 0 || low < 0) return std::string(kFallback);
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    const bool plain = !name.empty() && name.front() != '.' && name.size() <= 200 &&
                       std::none_of(name.begin(), name.end(), [](char c) {
                           const auto byte = static_cast<unsigned char>(c);
                           return byte < 0x20 || byte == 0x7f || c == '/' || c == '\\';
                       }) &&
                       g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
    return plain ? name : std::string(kFallback);
}

// Reads a trusted-comment word without verifying the signature; nullopt when the signature cannot
// be decoded or parsed, or lacks the word.
std::optional<std::string> signed_comment_value(std::string_view signature, std::string_view name) {
    const auto signature_text = minisign::base64_decode(signature);
    if (!signature_text) return std::nullopt;
    auto parsed = minisign::parse_signature(*signature_text);
    if (!parsed) return std::nullopt;
    return comment_value(parsed->trusted_comment, name);
}

// The https check is repeated because the record can be built outside parse_update_manifest. The
// installer gets the release's own download_timeout and the max_installer_bytes cap, and its bytes
// are returned only after verify_release accepts them with the configured key.
UpdateResult<std::vector<std::uint8_t>> Updater::download(const UpdateRecord& release) const {
    if (!release.url.starts_with("https://")) return network_error("the installer's address is not https");
    auto body = fetch(release.url, {.headers = &config_.headers, .timeout = release.download_timeout,
                                    .limit = config_.max_installer_bytes, .ca_file = &config_.ca_file});
    if (!body) return network_error(body.error());
    std::vector<std::uint8_t> bytes(body->begin(), body->end());
    if (auto error = verify_release(config_.public_key, release.signature, release.version, bytes)) return *error;
    return bytes;
}

base::Status Updater::install(const std::vector<std::uint8_t>& installer, const UpdateRecord& release) const {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) return base::Error{"no temporary folder: " + error.message()};
    std::string folder = (temp / (config_.package_name + "-" + release.version + "-updater-XXXXXX")).string();
    // mkdtemp overwrites the trailing XXXXXX in place, hence the mutable buffer, and creates the
    // folder with mode 0700.
    if (::mkdtemp(folder.data()) == nullptr) return base::Error{"cannot make the installer's folder: " + std::string(std::strerror(errno))};
    const std::string path = (std::filesystem::path(folder) / installer_file_name(release.url)).string();

    // O_EXCL and O_NOFOLLOW require a new file, not a symlink, and 0600 keeps it readable by its
    // owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Error{"cannot write the installer: " + std::string(std::strerror(errno))};
    std::size_t written = 0;
    while (written < installer.size()) {
        const ssize_t n = ::write(fd, installer.data() + written, installer.size() - written);
        // An interrupted write is retried; a write that returns 0 counts as a failure, so the loop
        // cannot spin without progress.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            return base::Error{"cannot write the installer: " + std::string(std::strerror(saved))};
        }
        written += static_cast<std::size_t>(n);
    }
    // fsync puts the bytes on disk before anything runs them.
    if (::fsync(fd) != 0 || ::close(fd) != 0) return base::Error{"cannot write the installer: " + std::string(std::strerror(errno))};

    // Runs only once the installer file is complete, and before the installer starts.
    if (config_.before_install) config_.before_install();

    // Started through the shell rather than executed: a temporary folder mounted noexec cannot stop it.
    std::vector<std::string> args{std::string(kShell), path};
    args.insert(args.end(), config_.installer_args.begin(), config_.installer_args.end());
    // argv points into the strings of args, which must stay alive until posix_spawn returns.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The installer outlives this process: its own session, so ending ours does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // kShell views a string literal, so data() is NUL-terminated. rc is an errno value, not stored
    // in errno, and success means only that the shell started; its exit is not awaited.
    const int rc = posix_spawn(&pid, kShell.data(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return base::Error{"cannot start the installer: " + std::string(std::strerror(rc))};
    return {};
}

}  // namespace webshell
