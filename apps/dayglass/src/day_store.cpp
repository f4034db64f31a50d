#include "dayglass/day_store.hpp"

#include "dayglass/day_file.hpp"
#include "dayglass/tracker_state.hpp"
#include "kelvra/files.hpp"
#include "kelvra/state_file.hpp"
#include "platform/system.hpp"

namespace dayglass {

Date today(Host& host) { return host.system().clock().local_date(); }

std::filesystem::path days_dir(Host& host) { return host.data_dir() / "days"; }

std::filesystem::path day_path(Host& host, const Date& date) { return days_dir(host) / (format_date(date) + ".json"); }

base::Status write_day_file(const std::filesystem::path& path, const Day& day) {
    return kelvra::atomic_write_private_temp(path, format_day_file(day));
}

base::Status save_day(Host& host, const Date& date, const Day& day, const std::optional<std::string>& unreadable) {
    const std::filesystem::path path = day_path(host, date);
    if (unreadable) {
        if (std::optional<std::string> still = read_day_file_checked(path).problem) {
            host.app_log("history: " + kelvra::detail::set_aside_unreadable(path, *still));
        }
    }
    return write_day_file(path, day);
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
