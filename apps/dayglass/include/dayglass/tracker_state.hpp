// The tracker's shared state: today's record, its date, the unsaved-changes flag and the display-name cache.
#pragma once

#include "dayglass/dates.hpp"
#include "dayglass/day.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace dayglass {

// All fields are guarded by `mutex`, which is held only for short in-memory sections (never re-entered, and
// no other lock of the program is taken while it is held).
//
// `files_mutex` is held by whoever writes a day file from this state (a copy taken, then written) and by
// clear_history while it empties the record and deletes the files. Writes therefore land in the order their
// copies were taken, and none lands after a clearing with content from before it. It is taken before `mutex`,
// never while `mutex` is held.
struct TrackerState {
    std::mutex files_mutex;
    std::mutex mutex;
    std::unordered_map<std::string, std::string> names;  // lower-cased image path -> display name
    Day day;                                              // the record of `date`
    Date date;
    bool dirty = false;  // `day` has changes not yet in its file
    // `date`'s file existed but could not be read: why. It is kept aside before a save replaces it.
    std::optional<std::string> unreadable_file;
    bool save_failing = false;  // the last save of `date`'s file failed (logged once, and once when it works again)

    TrackerState(Date date, Day day) : day(std::move(day)), date(date) {}
};

}  // namespace dayglass
