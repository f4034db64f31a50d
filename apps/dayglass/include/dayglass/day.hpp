// One local day of usage and the small list operations the views need.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dayglass {

struct AppTime {
    std::string name;
    std::uint64_t secs = 0;

    bool operator==(const AppTime&) const = default;
};

// Application key (lower-cased executable file name) to its time; std::map keeps the keys in byte order.
using AppMap = std::map<std::string, AppTime>;

struct Day {
    AppMap apps;
    std::array<std::uint64_t, 24> hours{};

    // Sum of the 24 hours (saturating, so a hand-edited file cannot wrap it).
    std::uint64_t total() const;

    bool operator==(const Day&) const = default;
};

// One entry of the "ignoredApps" setting.
struct IgnoredApp {
    std::string exe;
    std::string name;

    bool operator==(const IgnoredApp&) const = default;
};

// One row of an application list in the command results.
struct AppRow {
    std::string exe;
    std::string name;
    std::uint64_t secs = 0;

    bool operator==(const AppRow&) const = default;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Adds the record's applications into `acc`: the record's name replaces the accumulated one, seconds add up.
void merge_apps(AppMap& acc, const Day& day);

// The applications as rows, seconds descending, equal seconds in name order (stable).
std::vector<AppRow> app_rows(const AppMap& apps);

// Stable re-sort of rows by name alone: names lower-cased with the full Unicode mapping, compared as bytes.
void sort_rows_by_name(std::vector<AppRow>& rows);

// Appends `text` as a JSON string literal: quotation mark, backslash and control characters escaped, everything
// else written as UTF-8 (ill-formed bytes become U+FFFD so the output always parses).
void append_json_string(std::string& out, std::string_view text);

}  // namespace dayglass
