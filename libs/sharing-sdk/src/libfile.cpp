/*
 * Validates, downloads, stores and loads the native library. Bytes pass when check_shape accepts
 * them (not a text page, 1 MiB to 200 MiB, a 64-bit little-endian ELF file for machine 62) and the
 * minisign signature kept beside them as "<library>.minisig" verifies against the configured
 * publisher key. Library and signature are written through save_atomically, the signature first;
 * "<library>.good" holds a known-good copy that restore_good_copy puts back. Downloads are limited
 * to three per 24 hours by a JSON log beside the destination, changed under a file lock:
 * reserve_download before a transfer, withdraw_download when no body came.
 */
#include "kelvra/sdk/libfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sodium/crypto_hash_sha256.h>

#include "base/file_lock.hpp"
#include "files.hpp"
#include "http.hpp"
#include "kelvra/sdk/config.hpp"
#include "kelvra/sdk/dns.hpp"
#include "kelvra/sdk/native.hpp"
#include "minisign/minisign.hpp"
#include "native_library.hpp"
#include "text.hpp"

namespace kelvra::sdk {
namespace {

// Size bounds in bytes; reads ask for max_size + 1, so an oversized file still shows as oversized
// instead of being cut to a length that would pass.
constexpr std::uint64_t min_size = 1024ull * 1024;
constexpr std::uint64_t max_size = 200ull * 1024 * 1024;
// Cap on a downloaded signature file.
constexpr std::size_t max_signature_size = std::size_t{64} * 1024;
constexpr std::uint64_t day_secs = 86400;

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Looks at the first 1024 bytes at most, after skipping leading whitespace and byte-order-mark
// bytes; an error page served in place of the library, e.g. "  <!DOCTYPE html>..." or a JSON
// object, is caught before the size and ELF checks would give a less telling message.
bool looks_like_page(std::span<const std::uint8_t> bytes) {
    auto head = bytes.first(std::min<std::size_t>(bytes.size(), 1024));
    constexpr std::string_view skipped = "\t\n\f\r \xEF\xBB\xBF";
    while (!head.empty() && skipped.find(static_cast<char>(head.front())) != std::string_view::npos) {
        head = head.subspan(1);
    }
    const std::string text = lower_ascii(lossy_utf8(head));
    return text.starts_with("<") || text.starts_with("{") || text.find("<html") != std::string::npos ||
           text.find("<!doctype") != std::string::npos;
}

// Four uppercase hex digits of the low 16 bits, e.g. 40 gives "0028"; used only in the wrong-CPU
// message.
std::string hex4(unsigned value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return out;
}

// The page, size and ELF rules.
base::Status check_shape(std::span<const std::uint8_t> bytes) {
    if (looks_like_page(bytes)) return base::Error{"downloaded file is an HTML/text page, not a native library"};
    const std::uint64_t size = bytes.size();
    if (size < min_size) {
        return base::Error{"native library too small (" + std::to_string(size) + " bytes), probably truncated"};
    }
    if (size > max_size) return base::Error{"native library too large (" + std::to_string(size) + " bytes)"};
    // Indexing the first bytes is in range because the size was already checked against min_size.
    if (!(bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F')) {
        return base::Error{"not a Linux shared library (no ELF header)"};
    }
    constexpr std::size_t elf64_header = 64;
    if (size < elf64_header) return base::Error{"truncated ELF header"};
    // The machine field, bytes 18 and 19, is read in the byte order the header declares, so the
    // message names the true value; e.g. a big-endian file with 0x00 0x3E reads as 62 but still
    // fails, since only class byte 2 with data byte 1 passes.
    const bool big_endian = bytes[5] == 2;
    const unsigned machine = big_endian ? (bytes[18] << 8) | bytes[19] : bytes[18] | (bytes[19] << 8);
    const bool elf64_little = bytes[4] == 2 && bytes[5] == 1;
    if (machine != 62 || !elf64_little) {
        return base::Error{"Linux shared library is for the wrong CPU (machine 0x" + hex4(machine) + ")"};
    }
    return {};
}

base::Status check_publisher(std::span<const std::uint8_t> bytes, std::string_view signature_text) {
    const std::string prefix = "library signature check failed: ";
    // The key is read from config on each check; a blank key fails every check rather than letting
    // any signature pass.
    const std::string key_text = config()->library_public_key;
    if (trim(key_text).empty()) return base::Error{prefix + "no publisher key is configured"};
    const auto key = minisign::parse_public_key(key_text);
    if (!key.ok()) return base::Error{prefix + "publisher key: " + key.error()};
    const auto signature = minisign::parse_signature(signature_text);
    if (!signature.ok()) return base::Error{prefix + signature.error()};
    if (auto verified = minisign::verify(*key, *signature, bytes); !verified.ok()) {
        return base::Error{prefix + verified.error()};
    }
    return {};
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    out += std::string(suffix);
    return out;
}

void remove_with_signature(const std::filesystem::path& library) {
    remove_quietly(library);
    remove_quietly(signature_path(library));
}

// Saves the signature first and the library second, so a library never stands beside a missing signature.
base::Status save_with_signature(const std::filesystem::path& library, std::span<const std::uint8_t> bytes,
                                 std::string_view signature) {
    const auto* sig = reinterpret_cast<const std::uint8_t*>(signature.data());
    if (auto saved = save_atomically(signature_path(library), std::span(sig, signature.size())); !saved.ok()) {
        return saved;
    }
    return save_atomically(library, bytes);
}

// Copies the library's bytes, read from it, and its signature to "<library>.good" unless the copy already holds
// them.
base::Status save_good_copy_of(const std::filesystem::path& library, const std::vector<std::uint8_t>& bytes) {
    const auto signature = read_file_text(signature_path(library));
    if (!signature.ok()) return base::Error{signature.error()};
    const auto good = with_suffix(library, ".good");
    const auto good_bytes = read_file_bytes(good);
    const auto good_signature = read_file_text(signature_path(good));
    // Nothing is rewritten when both the good bytes and its signature already match, which spares
    // rewriting up to 200 MiB on every start.
    if (good_bytes.ok() && *good_bytes == bytes && good_signature.ok() && *good_signature == *signature) return {};
    return save_with_signature(good, bytes, *signature);
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The log's lock, its folder created first: every application of the maker downloads into this folder, and a
// change made between another's read and write of the log would be lost.
base::Result<base::FileLock> lock_download_log(const std::filesystem::path& log) {
    if (auto created = create_private_folders(log.parent_path()); !created.ok()) return base::Error{created.error()};
    return base::FileLock::lock_beside(log);
}

// A missing or unreadable log reads as empty, so the budget starts full.
std::vector<std::uint64_t> logged_downloads(const std::filesystem::path& log, std::uint64_t now) {
    const auto text = read_file_text(log);
    return read_download_log(text.ok() ? *text : std::string(), now);
}

void write_download_log(const std::filesystem::path& log, const std::vector<std::uint64_t>& times) {
    // Stored as {"downloads": [times]}; a failed save is ignored, which leaves the earlier log in
    // place.
    const std::string out = nlohmann::json{{"downloads", times}}.dump();
    (void)save_atomically(log, as_bytes(out));
}

}  // namespace

// Checks the budget and, while a download is left, takes it by logging now: one step under the log's lock, so
// that of two downloads at once only one takes the last. The lock is not held for the transfer. The time logged,
// or the refusal.
base::Result<std::uint64_t> reserve_download(const std::filesystem::path& log) {
    const auto lock = lock_download_log(log);
    if (!lock.ok()) return base::Error{lock.error()};
    const std::uint64_t now = unix_now();
    auto times = logged_downloads(log, now);
    // Example: entries 20 h, 10 h and 1 h old give wait 14400 s, so (14400 + 3599) / 3600 = 4
    // hours; a wait of 0 still reports 1 hour.
    if (times.size() >= 3) {
        const std::uint64_t oldest = *std::min_element(times.begin(), times.end());
        const std::uint64_t wait = oldest + day_secs > now ? oldest + day_secs - now : 0;
        const std::uint64_t hours = std::max<std::uint64_t>(1, (wait + 3599) / 3600);
        return base::Error{"native library downloaded " + std::to_string(times.size()) + " times in 24 h; next try in about " +
                           std::to_string(hours) + " h"};
    }
    // The reservation is written before the lock is released, so a second caller reading the log
    // sees it.
    times.push_back(now);
    write_download_log(log, times);
    return now;
}

// Gives back the download taken at `reserved` when no body came: failed downloads do not use up the budget.
void withdraw_download(const std::filesystem::path& log, std::uint64_t reserved) {
    // The folder is not created here since reserve_download already made it; if the lock can't be
    // taken the entry stays and costs one download of the budget.
    const auto lock = base::FileLock::lock_beside(log);
    if (!lock.ok()) return;
    // Reading drops entries older than a day, so a reservation that has aged out is not found and
    // the log is left alone; only one matching entry is erased even when two downloads logged the
    // same second.
    auto times = logged_downloads(log, unix_now());
    const auto entry = std::find(times.begin(), times.end(), reserved);
    if (entry == times.end()) return;
    times.erase(entry);
    write_download_log(log, times);
}

std::filesystem::path library_folder(const std::filesystem::path& dir) {
    return dir / "native_libs_v2" / std::string(platform_folder);
}

std::filesystem::path signature_path(const std::filesystem::path& library) { return with_suffix(library, ".minisig"); }

base::Status validate_library_bytes(std::span<const std::uint8_t> bytes, std::string_view signature_text) {
    if (auto shape = check_shape(bytes); !shape.ok()) return shape;
    return check_publisher(bytes, signature_text);
}

base::Status check_library_file(const std::filesystem::path& path) {
    std::error_code error;
    // The size is checked from metadata first, so a huge file is rejected without reading it into
    // memory.
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return base::Error{error.message()};
    if (size > max_size) return base::Error{"native library too large (" + std::to_string(size) + " bytes)"};
    const auto bytes = read_file_bytes(path);
    if (!bytes.ok()) return base::Error{bytes.error()};
    if (auto shape = check_shape(*bytes); !shape.ok()) return shape;
    // A missing signature file fails the check just like a bad one, naming the signature path.
    const auto signature = read_file_text(signature_path(path));
    if (!signature.ok()) {
        return base::Error{"library signature check failed: " + signature_path(path).string() + ": " +
                           signature.error()};
    }
    return check_publisher(*bytes, *signature);
}

base::Result<const NativeLibrary*> load_checked_library(const std::filesystem::path& path) {
    // A library already loaded in this process is returned whatever path is asked for, with no
    // further checks.
    if (const NativeLibrary* library = native_library()) return library;
    // O_NOFOLLOW makes a symbolic link at the path fail to open; the checked bytes are read
    // through this descriptor, and the same descriptor with the digest of those bytes goes to
    // load_native_library.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Error{std::string(std::strerror(errno))};
    // Closes the descriptor on every return path, including after load_native_library.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const auto bytes = read_descriptor(fd, max_size + 1);
    if (!bytes.ok()) return base::Error{bytes.error()};
    if (auto shape = check_shape(*bytes); !shape.ok()) return base::Error{shape.error()};
    const auto signature = read_file_text(signature_path(path));
    if (!signature.ok()) {
        return base::Error{"library signature check failed: " + signature_path(path).string() + ": " +
                           signature.error()};
    }
    if (auto signed_by_publisher = check_publisher(*bytes, *signature); !signed_by_publisher.ok()) {
        return base::Error{signed_by_publisher.error()};
    }
    return load_native_library(path, fd, library_digest(*bytes));
}

LibraryDigest library_digest(std::span<const std::uint8_t> bytes) {
    LibraryDigest digest{};
    // A SHA-256 digest of the bytes, computed with libsodium.
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

base::Status save_good_copy(const std::filesystem::path& library) {
    const auto bytes = read_file_bytes(library);
    if (!bytes.ok()) return base::Error{bytes.error()};
    return save_good_copy_of(library, *bytes);
}

base::Status save_good_copy(const std::filesystem::path& library, const LibraryDigest& loaded) {
    const auto bytes = read_file_bytes(library);
    if (!bytes.ok()) return base::Error{bytes.error()};
    // The digest comparison ensures the good copy is taken of the bytes actually loaded, not of a
    // file replaced on disk since the load.
    if (library_digest(*bytes) != loaded) {
        return base::Error{library.string() + " no longer holds the library loaded in this process"};
    }
    return save_good_copy_of(library, *bytes);
}

bool restore_good_copy(const std::filesystem::path& library) {
    const auto good = with_suffix(library, ".good");
    std::error_code error;
    if (!std::filesystem::exists(good, error)) return false;
    // A good copy failing its checks is deleted with its signature, so it is not tried again.
    if (!check_library_file(good).ok()) {
        remove_with_signature(good);
        return false;
    }
    const auto bytes = read_file_bytes(good);
    const auto signature = read_file_text(signature_path(good));
    if (!bytes.ok() || !signature.ok()) return false;
    // The good copy is copied into place, not moved, so it remains for later restores.
    return save_with_signature(library, *bytes, *signature).ok();
}

base::Status save_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::error_code error;
    if (path.has_parent_path()) {
        if (auto created = create_private_folders(path.parent_path()); !created.ok()) return created;
    }
    // Bytes go to "<path>.part", are fsync'd, then renamed over path, so a reader of path sees
    // either the old file or the whole new one.
    const auto part = with_suffix(path, ".part");
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::Error{std::string(std::strerror(errno))};
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            // An interrupted write is retried; a short write continues from where it stopped.
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return base::Error{std::string(std::strerror(code))};
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return base::Error{std::string(std::strerror(code))};
    }
    ::close(fd);
    std::filesystem::rename(part, path, error);
    if (error) {
        remove_quietly(part);
        return base::Error{"couldn't save " + path.string() + ": " + error.message()};
    }
    return {};
}

std::vector<std::uint64_t> read_download_log(std::string_view text, std::uint64_t now) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return {};
    const auto downloads = json.find("downloads");
    if (downloads == json.end() || !downloads->is_array()) return {};
    std::vector<std::uint64_t> times;
    for (const auto& entry : *downloads) {
        // One entry that isn't an unsigned integer makes the whole log read as empty.
        if (!entry.is_number_unsigned()) return {};
        const auto t = entry.get<std::uint64_t>();
        // Entries less than a day old stay, as do times at or after now; e.g. with now 100000,
        // 20000 stays (80000 s ago) and 10000 goes (90000 s ago).
        if (t >= now || now - t < day_secs) times.push_back(t);
    }
    return times;
}

std::string read_remote_version(std::string_view text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return {};
    const auto version = json.find("dynamicBindingVersion");
    if (version == json.end() || !version->is_string()) return {};
    // Empty when the text is not a JSON object or "dynamicBindingVersion" is missing or not a
    // string.
    return std::string(trim(version->get_ref<const std::string&>()));
}

base::Status download_library(std::string_view platform, std::string_view file,
                              const std::filesystem::path& destination) {
    if (!destination.has_parent_path()) return base::Error{"library path has no folder"};
    const auto log = destination.parent_path() / "download-log.json";
    // The budget is taken first, so a refused download makes no network request.
    const auto reserved = reserve_download(log);
    if (!reserved.ok()) return base::Error{reserved.error()};
    const std::string base = config()->download_base_url;
    if (base.empty()) {
        // Nothing was attempted, so the reservation is given back.
        withdraw_download(log, *reserved);
        return base::Error{"no library download location is configured"};
    }
    const std::string url = base + "/" + std::string(platform) + "/" + std::string(file);

    std::string last_error;
    bool counted = false;
    for (const auto& candidate : candidate_urls(url)) {
        // A fresh agent with a 120-second limit for each candidate.
        auto agent = http_agent(std::chrono::seconds(120));
        if (!agent.ok()) {
            last_error = agent.error();
            continue;
        }
        const auto answer = fetch_body(*agent, candidate, max_size + 1);
        if (!answer.ok()) {
            last_error = answer.error();
            continue;
        }
        if (answer->empty()) {
            last_error = candidate + ": empty download";
            continue;
        }
        // From the first non-empty body on, the budget stays used even when every later check
        // fails.
        counted = true;  // a body came: the download taken stays logged
        const auto body = as_bytes(*answer);
        if (auto shape = check_shape(body); !shape.ok()) {
            last_error = shape.error();
            continue;
        }
        // The signature is fetched from the same candidate as the library, with the same agent.
        const auto signature = fetch_body(*agent, candidate + ".minisig", max_signature_size);
        if (!signature.ok()) {
            last_error = signature.error();
            continue;
        }
        if (auto signed_by_publisher = check_publisher(body, *signature); !signed_by_publisher.ok()) {
            last_error = signed_by_publisher.error();
            continue;
        }
        // The first candidate passing every check is saved; a save error is returned without
        // trying the remaining candidates.
        return save_with_signature(destination, body, *signature);
    }
    // Only when no candidate gave a body is the reservation withdrawn.
    if (!counted) withdraw_download(log, *reserved);
    return base::Error{last_error.empty() ? "download failed" : last_error};
}

}  // namespace kelvra::sdk
