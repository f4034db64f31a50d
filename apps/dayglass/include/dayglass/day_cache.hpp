// Day files as the views read them: each file parsed once and kept while it stays the same on disk.
#pragma once

#include "dayglass/dates.hpp"
#include "dayglass/day.hpp"
#include "dayglass/host.hpp"

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace dayglass {

// What tells a day file's content apart without reading it: its identity, size and times. A file replaced by
// an atomic write is a new file; an edit in place changes its size or modification time.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& other) const;
};

// Records of day files kept in memory by date. A record is given from memory while its file's stamp is the
// one it was read with, and read again otherwise; a missing file gives the empty Day and is forgotten. At most
// kMaxDays dates are kept, the oldest dropped first: the views look at most 30 days back.
class DayCache {
public:
    static constexpr std::size_t kMaxDays = 32;

    // The record of the file at `path`, which holds the day `date`.
    std::shared_ptr<const Day> read(const Date& date, const std::filesystem::path& path);

    std::size_t size() const;

private:
    struct Entry {
        FileStamp stamp;
        std::shared_ptr<const Day> day;
    };

    mutable std::mutex mutex_;  // held only to look up and store entries, never while reading a file
    std::map<Date, Entry> entries_;
};

// The record of `date` for the views: the tracker's record when `date` is the tracker's date, else the day
// file's through the tracker state's cache (read directly before the tracker state exists).
std::shared_ptr<const Day> view_day(Host& host, const Date& date);

}  // namespace dayglass
