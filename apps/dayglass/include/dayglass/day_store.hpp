// Where day files live and how records are read and written through the application.
#pragma once

#include "base/result.hpp"
#include "dayglass/dates.hpp"
#include "dayglass/day.hpp"
#include "dayglass/host.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace dayglass {

// The local calendar date now.
Date today(Host& host);

// <data folder>/days
std::filesystem::path days_dir(Host& host);

// <data folder>/days/<YYYY-MM-DD>.json
std::filesystem::path day_path(Host& host, const Date& date);

// Writes the day file atomically (parent folders created), through a temporary file of its own so that writers
// of the same day never share one; the I/O error otherwise.
base::Status write_day_file(const std::filesystem::path& path, const Day& day);

// Writes `day` as `date`'s file from the tracker's state; the caller holds TrackerState::files_mutex. When that
// file was found unreadable (`unreadable` says why) and still is, it is first kept aside as
// "<date>.corrupt-<unix seconds>.json", with a line in app.log, so a damaged day is never silently replaced.
base::Status save_day(Host& host, const Date& date, const Day& day, const std::optional<std::string>& unreadable);

// Removes the temporary files of day-file writes that nobody will finish ("<date>.tmp-<process id>-<n>", left
// by a process killed while writing): those of this process (none of its writes is in flight meanwhile), of
// processes that have ended, and those not changed for an hour (their process id now names another process).
// A temporary file of another running process is kept, since a replacement started while its predecessor still
// saves shares the folder for a moment.
void remove_left_temporaries(Host& host);

// The record in the date's file; the empty Day when it is missing or invalid.
Day read_day(Host& host, const Date& date);

// The in-memory record when `date` is the tracker's date (copied under its lock), else read_day.
Day load_day(Host& host, const Date& date);

}  // namespace dayglass
