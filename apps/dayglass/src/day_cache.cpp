/*
 * Caches parsed past days by date and keeps each entry only while the file's device, inode, size,
 * modification time and change time all match those seen before it was read. view_day serves the
 * tracker's current day from its in-memory copy and past days from the tracker's cache. With no
 * tracker, it reads from disk each time. A file that cannot be stat'ed yields one shared empty Day
 * and drops any cached entry for that date.
 */
#include "dayglass/day_cache.hpp"

#include "dayglass/day_file.hpp"
#include "dayglass/day_store.hpp"
#include "dayglass/tracker_state.hpp"

#include <sys/stat.h>

#include <optional>

namespace dayglass {
namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

const std::shared_ptr<const Day>& empty_day() {
    // One empty day is shared by every missing file, so a miss allocates nothing.
    static const auto empty = std::make_shared<const Day>();
    return empty;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           same_time(modified, other.modified) && same_time(changed, other.changed);
}

std::shared_ptr<const Day> DayCache::read(const Date& date, const std::filesystem::path& path) {
    const auto stamp = stamp_of(path);
    if (!stamp) {
        std::lock_guard lock(mutex_);
        entries_.erase(date);
        return empty_day();
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto it = entries_.find(date); it != entries_.end() && it->second.stamp == *stamp)
            return it->second.day;
    }
    // Read without the lock; the stamp taken before the read makes a file changed meanwhile read again later.
    auto day = std::make_shared<const Day>(read_day_file(path));
    std::lock_guard lock(mutex_);
    // insert_or_assign replaces a stale entry for the date together with its old stamp.
    entries_.insert_or_assign(date, Entry{*stamp, day});
    while (entries_.size() > kMaxDays) entries_.erase(entries_.begin());
    return day;
}

std::size_t DayCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::shared_ptr<const Day> view_day(Host& host, const Date& date) {
    TrackerState* state = host.tracker_state();
    if (state == nullptr) return std::make_shared<const Day>(read_day(host, date));
    {
        std::lock_guard lock(state->mutex);
        // The current day is still changing, so a copy is made under the tracker's lock rather
        // than cached.
        if (state->date == date) return std::make_shared<const Day>(state->day);
    }
    return state->past_days.read(date, day_path(host, date));
}

}  // namespace dayglass
