/*
 * Gathers a snapshot of the host for analytics: OS name and version, kernel release, CPU
 * architecture, locale, time zone, UTC offset, RAM size and battery presence. Most of the data
 * comes from Linux sources: /etc and /usr/lib files, environment variables, uname, sysinfo, sysfs
 * power-supply folders and /proc. collect_system_facts calls the parsing and mapping helpers in
 * turn. A source that can't be read leaves its field empty or zero and does not stop the other
 * lookups. The helpers are pure functions of their text or number inputs, apart from the file and
 * clock readers.
 */
#include "kelvra/analytics/system_facts.hpp"

#include "kelvra/files.hpp"
#include "white_space.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
    FileLoad<std::string> bytes = read_file_bytes(path);
    if (!bytes.is_loaded()) return std::nullopt;
    return std::move(bytes.value);
}

std::string first_line_trimmed(std::string_view text) {
    return std::string(detail::trim_white_space(text.substr(0, text.find('\n'))));
}

// Returns the value of the first line whose text before '=' is exactly the key, so "ID" never
// matches "ID_LIKE=...". Matching outer quotes are stripped, so VERSION_ID="12" gives 12. An empty
// value, or no matching line, gives nullopt.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = detail::trim_white_space(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        line.remove_prefix(key.size() + 1);
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
            line = line.substr(1, line.size() - 2);
        }
        if (line.empty()) return std::nullopt;
        return std::string(line);
    }
    return std::nullopt;
}

// The offsets skip "zoneinfo/" (9 chars) and an optional "posix/" (6 chars):
// "/usr/share/zoneinfo/posix/Europe/Berlin" gives "Europe/Berlin". A path without "zoneinfo/", or
// one ending right after it, gives nullopt.
std::optional<std::string> zone_below_zoneinfo(std::string_view path) {
    const std::size_t at = path.find("zoneinfo/");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view zone = path.substr(at + 9);
    if (zone.starts_with("posix/")) zone.remove_prefix(6);
    if (zone.empty()) return std::nullopt;
    return std::string(zone);
}

}  // namespace

// Joins ID and VERSION_ID with a space, or gives ID alone when there is no version. Without an ID
// the result is nullopt, even when a version is present.
std::optional<std::string> os_release_version(std::string_view os_release) {
    std::optional<std::string> id = os_release_value(os_release, "ID");
    if (!id) return std::nullopt;
    if (std::optional<std::string> version = os_release_value(os_release, "VERSION_ID")) return *id + " " + *version;
    return id;
}

std::string arch_name(std::string_view machine) {
    if (machine == "x86_64") return "x64";
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
    return "other";
}

// Cuts the codeset and modifier, then turns underscores into hyphens: "en_US.UTF-8" and
// "en_US@euro" both give "en-US". The C and POSIX locales count as no locale.
std::optional<std::string> bcp47_locale(std::string_view name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    std::string tag(name);
    for (char& c : tag) {
        if (c == '_') c = '-';
    }
    return tag;
}

// The lookup order is TZ, then /etc/timezone, then the target of the /etc/localtime symlink. If TZ
// is an absolute path, the zoneinfo result is returned as it is, so a path outside zoneinfo gives
// nullopt without the files being tried. A TZ of just ":" falls through to the files.
std::optional<std::string> timezone_name() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string_view zone = tz;
        if (zone.starts_with(':')) zone.remove_prefix(1);
        if (zone.starts_with('/')) return zone_below_zoneinfo(zone);
        if (!zone.empty()) return std::string(zone);
    }
    if (std::optional<std::string> text = read_text("/etc/timezone")) {
        std::string zone = first_line_trimmed(*text);
        if (!zone.empty()) return zone;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink("/etc/localtime", ec);
    if (ec) return std::nullopt;
    return zone_below_zoneinfo(target.string());
}

// Rounds to the nearest quarter hour: 19800 s is 330 min, and 20000 s (333.3 min, 22.2 quarters)
// also gives 330.
std::int64_t rounded_offset_minutes(std::int64_t offset_seconds) {
    const double quarters = static_cast<double>(offset_seconds) / 60.0 / 15.0;
    return static_cast<std::int64_t>(std::round(quarters)) * 15;
}

// Day number counted from 1970-01-01. Moving January and February to the end of the previous year
// puts the leap day last in each shifted year. For 1970-01-01: y=1969, era=4, yoe=369, doy=306,
// doe=135080, and 4*146097+135080-719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t utc_offset_min() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    std::tm utc{};
    // If either conversion fails, the offset is reported as 0, the same as UTC.
    if (localtime_r(&now, &local) == nullptr || gmtime_r(&now, &utc) == nullptr) return 0;
    auto day = [](const std::tm& t) {
        return days_from_civil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday));
    };
    auto secs = [](const std::tm& t) { return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec; };
    // The difference of whole day numbers handles offsets that cross midnight. Local 00:30 on the
    // next day against UTC 23:00 gives 86400+1800-82800 = 5400 s, which is 90 min.
    return rounded_offset_minutes((day(local) - day(utc)) * 86400 + secs(local) - secs(utc));
}

// Adding half a GiB (1<<29) before shifting by 30 rounds to the nearest GiB, with halves going up:
// 1.5 GiB gives 2 and 1.4 GiB gives 1.
std::uint64_t ram_gigabytes(std::uint64_t bytes) { return (bytes + (std::uint64_t{1} << 29)) >> 30; }

// Looks for any supply whose type file reads Battery and whose scope file is missing or is not
// "Device". An unreadable folder gives nullopt; no such supply gives false.
std::optional<bool> battery_present(const fs::path& power_supplies) {
    std::error_code ec;
    fs::directory_iterator it(power_supplies, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_entry& entry : it) {
        const std::optional<std::string> type = read_text(entry.path() / "type");
        if (!type || first_line_trimmed(*type) != "Battery") continue;
        const std::optional<std::string> scope = read_text(entry.path() / "scope");
        if (scope && first_line_trimmed(*scope) == "Device") continue;
        return true;
    }
    return false;
}

std::uint64_t system_uptime_hours() {
    timespec boot{};
    // CLOCK_BOOTTIME keeps counting while the system is suspended. Integer division truncates, so
    // 7199 s gives 1 hour. A failed call gives 0.
    if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || boot.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(boot.tv_sec) / 3600;
}

std::optional<std::uint64_t> working_set_mb() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    // The second field of statm is the resident set, counted in pages.
    if (!(statm >> size >> resident)) return std::nullopt;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    // Pages times page size, shifted by 20, gives whole MiB rounded down: 25600 pages of 4096
    // bytes is 100.
    return (resident * static_cast<std::uint64_t>(page)) >> 20;
}

SystemFacts collect_system_facts() {
    SystemFacts facts;
    if (std::optional<std::string> text = read_text("/etc/os-release")) facts.os_version = os_release_version(*text);
    else if (std::optional<std::string> fallback = read_text("/usr/lib/os-release")) facts.os_version = os_release_version(*fallback);
    utsname names{};
    if (uname(&names) == 0) {
        facts.os_build = names.release;
        facts.arch = arch_name(names.machine);
    }
    // The first variable that is set and non-empty decides. If it names the C locale, the locale
    // stays empty and later variables are not tried.
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        facts.locale = bcp47_locale(value);
        break;
    }
    facts.timezone = timezone_name();
    facts.utc_offset_min = utc_offset_min();
    struct sysinfo info {};
    // totalram is counted in mem_unit-sized units, so the product is the size in bytes.
    if (sysinfo(&info) == 0) facts.ram_total_gb = ram_gigabytes(static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
    facts.has_battery = battery_present();
    return facts;
}

}  // namespace kelvra
