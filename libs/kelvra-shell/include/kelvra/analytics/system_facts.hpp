// Facts about the system that analytics sends with every event and in the daily report, read the Linux way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

struct SystemFacts {
    std::optional<std::string> os_version;  // "<ID> <VERSION_ID>" of /etc/os-release, "debian 12"
    std::optional<std::string> os_build;    // the kernel release
    std::string arch = "other";
    std::optional<std::string> locale;    // BCP 47
    std::optional<std::string> timezone;  // IANA zone name
    std::int64_t utc_offset_min = 0;
    std::optional<std::uint64_t> ram_total_gb;
    std::optional<bool> has_battery;
};

SystemFacts collect_system_facts();

// "<ID> <VERSION_ID>" from the text of os-release (either may be quoted); none without an ID.
std::optional<std::string> os_release_version(std::string_view os_release);
// x86_64 -> "x64", aarch64 -> "arm64", i386..i686 -> "x86", else "other".
std::string arch_name(std::string_view machine);
// A POSIX locale name in BCP 47 form ("de_DE.UTF-8" -> "de-DE"); none for "C", "POSIX" and empty names.
std::optional<std::string> bcp47_locale(std::string_view posix_name);
// The zone name from TZ, else /etc/timezone, else the target of /etc/localtime below "zoneinfo/".
std::optional<std::string> timezone_name();
// Local time minus UTC in minutes, to the nearest multiple of 15 (halves away from zero).
std::int64_t rounded_offset_minutes(std::int64_t offset_seconds);
std::int64_t utc_offset_min();
// Physical memory in GiB, to the nearest whole GiB, halves up.
std::uint64_t ram_gigabytes(std::uint64_t bytes);
// A supply of type Battery whose scope is not Device in the folder -> true; none -> false; the folder
// unreadable -> unknown.
std::optional<bool> battery_present(const std::filesystem::path& power_supplies = "/sys/class/power_supply");
// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// Whole hours since the system started.
std::uint64_t system_uptime_hours();
// This process's resident memory in MiB; none when it cannot be read.
std::optional<std::uint64_t> working_set_mb();

}  // namespace kelvra
