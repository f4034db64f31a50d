/*
 * Sums a day's tracked seconds, merges per-app totals across days, orders app rows for display and
 * writes JSON string literals. Every addition saturates at the largest 64-bit value instead of
 * wrapping. app_rows orders rows by seconds, highest first, and hands each run of equal seconds to
 * sort_rows_by_name, which orders by lower-cased name. append_json_string escapes the result of
 * utf8_lossy, not the raw text.
 */
#include "dayglass/day.hpp"

#include "dayglass/text.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace dayglass {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    // Unsigned addition wraps, so a sum below a means it overflowed; max + 2 wraps to 1, which is
    // below a, so max is returned.
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t Day::total() const {
    return std::accumulate(hours.begin(), hours.end(), std::uint64_t{0}, saturating_add);
}

// Both maps are in key order, so one walk along `acc` finds every key's place.
void merge_apps(AppMap& acc, const Day& day) {
    auto at = acc.begin();
    for (const auto& [key, app] : day.apps) {
        while (at != acc.end() && at->first < key) ++at;
        if (at == acc.end() || at->first != key) at = acc.emplace_hint(at, key, AppTime{});
        // The name from `day` replaces the stored one, so for each key the name of the last merged
        // day wins.
        at->second.name = app.name;
        at->second.secs = saturating_add(at->second.secs, app.secs);
    }
}

namespace {

// Rows paired with their lower-cased names, so that each name is mapped once per sort, not per comparison.
struct Keyed {
    std::string folded;
    AppRow row;
};

std::vector<Keyed> keyed(std::vector<AppRow>&& rows) {
    std::vector<Keyed> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        std::string folded = unicode_lower(row.name);
        out.push_back({std::move(folded), std::move(row)});
    }
    return out;
}

std::vector<AppRow> unkeyed(std::vector<Keyed>&& items) {
    std::vector<AppRow> out;
    out.reserve(items.size());
    for (auto& item : items) out.push_back(std::move(item.row));
    return out;
}

}  // namespace

std::vector<AppRow> app_rows(const AppMap& apps) {
    std::vector<AppRow> rows;
    rows.reserve(apps.size());
    for (const auto& [key, app] : apps) rows.push_back({key, app.name, app.secs});
    // Rows with equal seconds stay in key order here, and the stable name sort below keeps that
    // order among rows whose lower-cased names also match.
    std::stable_sort(rows.begin(), rows.end(), [](const AppRow& a, const AppRow& b) { return a.secs > b.secs; });
    // Names are compared only where seconds are equal, so only those rows have their names lower-cased.
    for (auto run = rows.begin(); run != rows.end();) {
        // The rows are sorted by seconds, so a run of equal seconds ends at the first row whose
        // seconds differ.
        const auto end = std::find_if(run, rows.end(), [&](const AppRow& row) { return row.secs != run->secs; });
        if (end - run > 1) {
            // The run is moved out because sort_rows_by_name takes a whole vector; the moved-from
            // slots are refilled by the move back.
            std::vector<AppRow> tied(std::make_move_iterator(run), std::make_move_iterator(end));
            sort_rows_by_name(tied);
            std::move(tied.begin(), tied.end(), run);
        }
        run = end;
    }
    return rows;
}

void sort_rows_by_name(std::vector<AppRow>& rows) {
    auto items = keyed(std::move(rows));
    std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) { return a.folded < b.folded; });
    rows = unkeyed(std::move(items));
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string valid = utf8_lossy(text);
    out.push_back('"');
    for (char ch : valid) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace dayglass
