/*
 * Parses and orders semantic version strings for the update check. parse_semver splits off build
 * metadata after the first '+', then a pre-release after the first '-'. It requires exactly three
 * dot-separated numeric core parts without leading zeros. compare_semver orders the core numbers,
 * then the pre-release list, then the build list, using compare_identifiers for both lists.
 */
#include "kelvra/update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace kelvra {
namespace {

bool is_numeric(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Leading zeros are refused, so "0" parses but "01" does not. from_chars fails on values beyond 64
// bits, and the end check insists that the whole text was consumed.
bool parse_number(std::string_view text, std::uint64_t& out) {
    if (!is_numeric(text) || (text.size() > 1 && text[0] == '0')) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

// Always yields at least one part. An empty text gives one empty string, and "1..2" gives "1", "",
// "2"; the empty parts are left for the callers' identifier checks to refuse.
std::vector<std::string> split_dots(std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t dot = text.find('.', at);
        parts.emplace_back(text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
        if (dot == std::string_view::npos) return parts;
        at = dot + 1;
    }
}

// Compares position by position: two numeric identifiers by value, a numeric one below any
// alphanumeric one, and two alphanumeric ones by byte order. If one list is a prefix of the other,
// the shorter ranks lower. Example: rc.2 against rc.10 ties on rc, then 2 has one digit and 10 has
// two, so rc.2 is less.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const bool a_num = is_numeric(a[i]);
        const bool b_num = is_numeric(b[i]);
        if (a_num && b_num) {
            // Numeric identifiers without leading zeros: the longer one is larger.
            if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
            if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
            continue;
        }
        if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
        if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
    }
    return a.size() <=> b.size();
}

}  // namespace

base::Result<SemVer> parse_semver(std::string_view text) {
    const auto bad = [&] { return base::Error{"not a semantic version: \"" + std::string(text.substr(0, 64)) + "\""}; };
    SemVer version;
    std::string_view rest = text;
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = split_dots(rest.substr(plus + 1));
        for (const std::string& id : version.build)
            if (!is_identifier(id)) return bad();
        rest = rest.substr(0, plus);
    }
    // The dash is searched only after the build metadata is cut away, and the first dash wins, so
    // "1.0.0-rc-1" has the single pre-release identifier rc-1.
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre = split_dots(rest.substr(dash + 1));
        for (const std::string& id : version.pre)
            if (!is_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) return bad();
        rest = rest.substr(0, dash);
    }
    const std::vector<std::string> core = split_dots(rest);
    if (core.size() != 3) return bad();
    if (!parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
        !parse_number(core[2], version.patch))
        return bad();
    return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without a pre-release ranks above one with a pre-release, so 1.0.0-rc.1 is less
    // than 1.0.0.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // Build metadata also takes part in the order. A version without it ranks below one with it;
    // otherwise the build lists are compared the same way as pre-releases.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_identifiers(a.build, b.build);
}

}  // namespace kelvra
