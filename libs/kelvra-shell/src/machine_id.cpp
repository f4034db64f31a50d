/*
 * Makes random version-4 UUIDs and keeps a persistent machine id in a file. read_or_create_id_file
 * returns the stored id when the file holds a UUID in an accepted spelling; otherwise it writes a
 * fresh one and reports that it was created. read_machine_id applies this to "machine-id" in the
 * shared data folder.
 */
#include "kelvra/machine_id.hpp"

#include "kelvra/files.hpp"
#include "kelvra/paths.hpp"
#include "utf8.hpp"
#include "white_space.hpp"

#include "platform/folders.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

// A UUID is 45 bytes at most; a file this large holds none, however much white space surrounds it.
constexpr std::size_t kLongestMachineIdFile = 1 << 20;

// The unsigned cast keeps negative chars out of isxdigit.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The 8-4-4-4-12 layout: hyphens at offsets 8, 13, 18 and 23, hex digits of either case everywhere
// else.
bool is_hyphenated(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

bool is_simple(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s) {
        if (!is_hex(c)) return false;
    }
    return true;
}

}  // namespace

// The pool is per thread, so no lock is needed. used starts at the pool's size, which forces a
// refill on the first call. If the kernel cannot fill the whole pool, that call falls back to
// libuuid, used stays as it was, and the next call tries the refill again.
std::string new_uuid_v4() {
    // Random bytes are taken from the kernel 4 KiB at a time: one system call per 256 ids.
    thread_local std::array<unsigned char, 4096> pool{};
    thread_local std::size_t used = pool.size();
    if (used + 16 > pool.size()) {
        std::size_t filled = 0;
        while (filled < pool.size()) {
            const ssize_t got = getrandom(pool.data() + filled, pool.size() - filled, 0);
            if (got > 0) filled += static_cast<std::size_t>(got);
            else if (errno != EINTR) break;
        }
        if (filled < pool.size()) {  // no kernel randomness: libuuid's own source
            uuid_t raw;
            uuid_generate_random(raw);
            char text[37];
            uuid_unparse_lower(raw, text);
            return std::string(text, 36);
        }
        used = 0;
    }
    uuid_t raw;
    std::memcpy(raw, pool.data() + used, 16);
    used += 16;
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

// Four spellings are accepted: hyphenated, 32 bare hex digits, hyphenated in braces (38
// characters) and hyphenated after "urn:uuid:".
bool is_uuid_text(std::string_view s) {
    if (is_hyphenated(s) || is_simple(s)) return true;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_hyphenated(s.substr(1, 36));
    if (s.starts_with("urn:uuid:")) return is_hyphenated(s.substr(9));
    return false;
}

MachineId read_machine_id(const platform::Folders& folders) {
    return read_or_create_id_file(shared_data_folder(folders) / "machine-id");
}

// An oversized file, invalid UTF-8 or text that is no UUID is replaced by a new id. An accepted id
// is returned in its stored spelling, trimmed but not normalized. A failed directory creation or
// write is not reported: the new id is still returned as created.
StoredId read_or_create_id_file(const fs::path& path) {
    const FileLoad<std::string> stored = read_file_bytes(path);
    if (stored.is_loaded() && stored.value.size() <= kLongestMachineIdFile && detail::is_valid_utf8(stored.value)) {
        const std::string_view trimmed = detail::trim_white_space(stored.value);
        if (is_uuid_text(trimmed)) return {std::string(trimmed), false};
    }

    std::string id = new_uuid_v4();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Truncation replaces whatever the file held before.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << id;
    return {std::move(id), true};
}

}  // namespace kelvra
