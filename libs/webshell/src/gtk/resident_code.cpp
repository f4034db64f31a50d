/*
 * Reads this process's smaps listing into Mapping records and drops the resident pages of
 * read-only library mappings. parse_smaps splits the text into lines, starting a record at each
 * header and filling its Rss, Anonymous and Locked sizes from the field lines after it. droppable
 * picks the records to drop, and drop_resident_code applies madvise to each one and adds up what
 * it gave back.
 */
#include "resident_code.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace webshell::detail {

namespace {

// Skips leading spaces, returns the text up to the next space and leaves `line` just past it, so
// repeated calls walk the fields; an all-space or empty line yields an empty field and empties
// `line`.
std::string_view next_field(std::string_view& line) {
    const std::size_t begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(begin);
    const std::size_t end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return error == std::errc{} && end == text.data() + text.size();
}

// "Rss:   1234 kB" → 1234, for the field `name` ("Rss:").
bool size_field(std::string_view line, std::string_view name, std::size_t& out) {
    if (!line.starts_with(name)) return false;
    line.remove_prefix(name.size());
    return parse_number(next_field(line), out);
}

// A mapping's header: "start-end perms offset dev inode [path]".
bool parse_header(std::string_view line, Mapping& mapping) {
    const std::string_view range = next_field(line);
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos || !parse_number(range.substr(0, dash), mapping.start, 16) ||
        !parse_number(range.substr(dash + 1), mapping.end, 16) || mapping.end <= mapping.start) {
        return false;
    }
    mapping.permissions = std::string(next_field(line));
    if (mapping.permissions.size() != 4) return false;
    next_field(line);  // offset
    next_field(line);  // device
    std::uint64_t inode = 0;
    if (!parse_number(next_field(line), inode)) return false;
    const std::size_t path = line.find_first_not_of(' ');
    mapping.path = inode == 0 || path == std::string_view::npos ? std::string() : std::string(line.substr(path));
    return true;
}

}  // namespace

std::vector<Mapping> parse_smaps(std::string_view text) {
    std::vector<Mapping> mappings;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        Mapping header;
        // Field lines start with a name and a colon; a header starts with the range's hexadecimal digits.
        const std::size_t colon = line.find(':');
        const std::size_t space = line.find(' ');
        // "08:01" in a header's device field has a colon too, but a space comes before it; in
        // "Rss:   12 kB" the colon comes first.
        if (colon == std::string_view::npos || (space != std::string_view::npos && space < colon)) {
            if (parse_header(line, header)) mappings.push_back(std::move(header));
            continue;
        }
        // Field lines before the first header have no mapping to belong to.
        if (mappings.empty()) continue;
        Mapping& last = mappings.back();
        // Each line sets at most one size: a line matching Rss or Anonymous skips the Locked test.
        if (size_field(line, "Rss:", last.resident_kb) || size_field(line, "Anonymous:", last.anonymous_kb)) continue;
        size_field(line, "Locked:", last.locked_kb);
    }
    return mappings;
}

bool droppable(const Mapping& mapping, std::span<const std::string_view> libraries) {
    // permissions[1] is the write flag ('-' means not writable); parse_header kept only
    // four-letter permissions, so the index exists. A path without a leading '/' rules out
    // pseudo-files.
    if (mapping.path.empty() || mapping.path.front() != '/' || mapping.permissions[1] != '-') return false;
    if (mapping.resident_kb == 0 || mapping.anonymous_kb != 0 || mapping.locked_kb != 0) return false;
    // The path starts with '/', so rfind finds one: "/usr/lib/libgstbase-1.0.so.0" yields
    // "libgstbase-1.0.so.0", which matches the prefix "libgst".
    const std::string_view name = std::string_view(mapping.path).substr(mapping.path.rfind('/') + 1);
    for (const std::string_view library : libraries) {
        if (name.starts_with(library)) return true;
    }
    return false;
}

Dropped drop_resident_code(std::span<const std::string_view> libraries) {
    std::ifstream in("/proc/self/smaps", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Dropped dropped;
    for (const Mapping& mapping : parse_smaps(text)) {
        if (!droppable(mapping, libraries)) continue;
        // Not writable and without private copies, the pages read back from the file exactly as they were.
        if (::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED) != 0) {
            continue;
        }
        ++dropped.mappings;
        // Adds the resident size read before the drop, not a measured saving.
        dropped.kilobytes += mapping.resident_kb;
    }
    ::malloc_trim(0);
    // The malloc_trim(0) above runs even when nothing was dropped.
    return dropped;
}

}  // namespace webshell::detail
