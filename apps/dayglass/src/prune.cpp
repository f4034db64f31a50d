/*
 * Deletes day files that fall outside the retention period and guards against clock jumps.
 * prune_history compares today with the last date it saw, which is kept in settings. A move
 * backwards, or too far forwards, puts pruning on hold for kHoldDays days instead of deleting
 * anything. Otherwise it computes a cutoff from retention_days, and delete_older_than removes the
 * day files and set-aside copies in days_dir that are dated before it.
 */
#include "dayglass/prune.hpp"

#include "dayglass/dates.hpp"
#include "dayglass/day_store.hpp"
#include "dayglass/settings_readers.hpp"
#include "dayglass/text.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace dayglass {
namespace {

constexpr long long kHoldDays = 7;

void log_not_pruning(Host& host, const std::string& why) { host.app_log("history: not pruning (" + why + ")"); }

// True only when the bytes are already well-formed UTF-8, because utf8_lossy then returns them
// unchanged.
bool valid_text(const std::string& bytes) { return utf8_lossy(bytes) == bytes; }

// "<date>.corrupt-<unix seconds>": an unreadable day file kept aside, which goes with its day.
std::string_view without_set_aside_suffix(std::string_view stem) {
    constexpr std::string_view kMark = ".corrupt-";
    // rfind takes the last mark, and only a non-empty all-digit tail is stripped: X.corrupt-12
    // gives X, while X.corrupt- and X.corrupt-1a are returned whole.
    const std::size_t at = stem.rfind(kMark);
    if (at == std::string_view::npos) return stem;
    const std::string_view digits = stem.substr(at + kMark.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return stem;
    return stem.substr(0, at);
}

// The date a day file (or a kept-aside copy of one) is named after; none for every other entry.
std::optional<Date> day_file_date(const std::filesystem::path& path) {
    const std::string stem = path.stem().native();
    const std::string ext = path.extension().native();
    // The extension must be exactly .json, compared case-sensitively.
    if (!valid_text(stem) || !valid_text(ext) || ext != ".json") return std::nullopt;
    return parse_date(std::string(without_set_aside_suffix(stem)));
}

// Deletes the day files dated before `cutoff`: files (and links) only, never folders; an entry whose type
// cannot be read is skipped and the listing goes on.
void delete_older_than(const std::filesystem::path& dir, const Date& cutoff) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;  // the folder itself can no longer be read
        const auto date = day_file_date(it->path());
        if (!date || !(*date < cutoff)) continue;
        std::error_code type_ec;
        // symlink_status does not follow links, so a link is judged and removed as itself and its
        // target is left alone.
        const std::filesystem::file_status status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status)) continue;
        std::error_code ignored;
        // A failed removal is ignored, and the file stays for a later run.
        std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace

void prune_history(Host& host) {
    remove_left_temporaries(host);
    const Date now = today(host);
    const auto last = get_date_setting(host, "_lastSeenDate");
    const auto hold = get_date_setting(host, "_pruneHoldFrom");

    // When no date is stored yet, today is recorded and pruning goes ahead.
    if (!last || *last != now) {
        host.settings_set("_lastSeenDate", format_date(now));
        if (last) {
            const long long d = days_between(now, *last);
            const auto r = static_cast<long long>(retention_days(host));
            // A jump is any move back, or a move forward by more than min(r - 1, 14) days: with r
            // = 90 a move of up to 14 days is normal, and with r = 7 a move of up to 6.
            if (d <= -1 || d > std::min(r - 1, 14LL)) {
                host.settings_set("_pruneHoldFrom", format_date(now));
                log_not_pruning(host, "date moved " + std::to_string(d) + " days since last seen (" +
                                          format_date(*last) + "); holding for " + std::to_string(kHoldDays) +
                                          " days");
                return;
            }
        }
    }

    if (hold) {
        const long long e = days_between(now, *hold);
        // A hold set on day H blocks pruning on days H to H+6 and is lifted on H+7; a date before
        // H restarts the hold from today.
        if (e >= 0 && e < kHoldDays) {
            log_not_pruning(host, "on hold since " + format_date(*hold) + " after a date jump");
            return;
        }
        if (e < 0) {
            host.settings_set("_pruneHoldFrom", format_date(now));
            log_not_pruning(host, "date went back before the hold (" + format_date(*hold) + ")");
            return;
        }
        host.settings_remove("_pruneHoldFrom");
    }

    const auto r = static_cast<long long>(retention_days(host));
    // With r = 90 the cutoff is 89 days back, so today and the 89 days before it stay; if the
    // cutoff cannot be computed, nothing is deleted.
    const auto cutoff = add_days(now, -(r - 1));
    if (!cutoff) return;
    delete_older_than(days_dir(host), *cutoff);
}

}  // namespace dayglass
