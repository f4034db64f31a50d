/*
 * Places each day's file in the days folder under the data directory, named by its date, and
 * loads, saves and cleans up those files. load_day returns the tracker's in-memory day when it is
 * for the requested date and reads the file otherwise. save_day writes through kelvra's atomic
 * private temporary. remove_left_temporaries deletes the date-named temporaries in the days folder
 * whose writer is this process or no longer running, or that are over an hour old.
 */
#include "dayglass/day_store.hpp"

#include "dayglass/day_file.hpp"
#include "dayglass/tracker_state.hpp"
#include "kelvra/files.hpp"
#include "kelvra/state_file.hpp"
#include "platform/system.hpp"

#include <sys/stat.h>

#include <mutex>
#include <system_error>

namespace dayglass {

Date today(Host& host) { return host.system().clock().local_date(); }

std::filesystem::path days_dir(Host& host) { return host.data_dir() / "days"; }

// A date's text is ten characters, YYYY-MM-DD, so the file is days/YYYY-MM-DD.json.
std::filesystem::path day_path(Host& host, const Date& date) { return days_dir(host) / (format_date(date) + ".json"); }

base::Status write_day_file(const std::filesystem::path& path, const Day& day) {
    return kelvra::atomic_write_private_temp(path, format_day_file(day));
}

base::Status save_day(Host& host, const Date& date, const Day& day, const std::optional<std::string>& unreadable) {
    const std::filesystem::path path = day_path(host, date);
    if (unreadable) {
        // The caller found the file unreadable; if it still is, it goes to set_aside_unreadable
        // and the returned text is logged before the new day is written over it.
        if (std::optional<std::string> still = read_day_file_checked(path).problem) {
            host.app_log("history: " + kelvra::detail::set_aside_unreadable(path, *still));
        }
    }
    return write_day_file(path, day);
}

namespace {

constexpr std::uint64_t kAbandonedTempSecs = 3600;

bool abandoned(Host& host, const std::filesystem::path& path, std::uint32_t pid) {
    platform::Processes& processes = host.system().processes();
    // A temporary carrying this process's pid is not mid-write, because this process's writes hold
    // the files lock that the caller takes.
    if (pid == processes.self_pid() || !processes.is_running(pid)) return true;
    struct stat st {};
    // A file that cannot be examined is kept.
    if (::lstat(path.c_str(), &st) != 0) return false;
    const std::uint64_t now = host.system().clock().unix_now_secs();
    // A negative modification time never counts as old. With now at 10000, a file modified at 6000
    // is removed because 10000 > 9600, while one modified at 7000 is kept.
    return st.st_mtim.tv_sec >= 0 && now > static_cast<std::uint64_t>(st.st_mtim.tv_sec) + kAbandonedTempSecs;
}

}  // namespace

void remove_left_temporaries(Host& host) {
    // Every day-file write of this process holds this lock, so none of its temporary files is in use meanwhile.
    std::unique_lock<std::mutex> files;
    if (TrackerState* state = host.tracker_state()) files = std::unique_lock(state->files_mutex);
    std::error_code ec;
    std::filesystem::directory_iterator it(days_dir(host), ec);
    if (ec) return;
    // An iteration error stops the sweep; the remaining files wait for a later call.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const auto temp = kelvra::parse_private_temp_name(it->path().filename().native());
        // Only temporaries whose stem parses as a date are candidates, so every other file in the
        // folder is left alone.
        if (!temp || !parse_date(temp->stem)) continue;
        std::error_code type_ec;
        // symlink_status does not follow links, so only plain files are removed, never a link or
        // its target.
        if (!std::filesystem::is_regular_file(it->symlink_status(type_ec))) continue;
        if (!abandoned(host, it->path(), temp->pid)) continue;
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

Day read_day(Host& host, const Date& date) { return read_day_file(day_path(host, date)); }

Day load_day(Host& host, const Date& date) {
    if (TrackerState* state = host.tracker_state()) {
        std::lock_guard lock(state->mutex);
        if (state->date == date) return state->day;
    }
    return read_day(host, date);
}

}  // namespace dayglass
