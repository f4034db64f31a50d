// The tracker's shared state: today's record, its date, the unsaved-changes flag and the display-name cache.
#pragma once

#include "dayglass/dates.hpp"
#include "dayglass/day_cache.hpp"
#include "dayglass/day.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace dayglass {

// All fields but `past_days` are guarded by `mutex`, which is held only for short in-memory sections (never
// re-entered, and no other lock of the program is taken while it is held). `past_days` has a lock of its own,
// never taken while `mutex` is held.
//
// `files_mutex` is held by whoever writes a day file from this state (a copy taken, then written) and by
// clear_history while it empties the record and deletes the files. Writes therefore land in the order their
// copies were taken, and none lands after a clearing with content from before it. It is taken before `mutex`,
// never while `mutex` is held.
//
// `clearings` counts the clearings of history. The tracker notes it when a tick begins and charges the tick
// only when it is unchanged, so time measured before a clearing never enters the record after it.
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
    std::uint64_t clearings = 0;
    DayCache past_days;  // other days' files as the views last read them

    TrackerState(Date date, Day day) : day(std::move(day)), date(date) {}
};

}  // namespace dayglass
