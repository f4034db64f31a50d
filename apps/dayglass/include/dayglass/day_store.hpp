// Where day files live and how records are read and written through the application.
#pragma once

#include "base/result.hpp"
#include "dayglass/dates.hpp"
#include "dayglass/day.hpp"
#include "dayglass/host.hpp"

#include <filesystem>

namespace dayglass {

// The local calendar date now.
Date today(Host& host);

// <data folder>/days
std::filesystem::path days_dir(Host& host);

// <data folder>/days/<YYYY-MM-DD>.json
std::filesystem::path day_path(Host& host, const Date& date);

// Writes the day file atomically (parent folders created); the I/O error otherwise.
base::Status write_day_file(const std::filesystem::path& path, const Day& day);

// The record in the date's file; the empty Day when it is missing or invalid.
Day read_day(Host& host, const Date& date);

// The in-memory record when `date` is the tracker's date (copied under its lock), else read_day.
Day load_day(Host& host, const Date& date);

}  // namespace dayglass
