/*
 * Starts tracking: logs the foreground source, loads today's day file into the tracker state,
 * prunes old history and then starts the tracker thread; save_at_exit writes today's data through
 * flush_today.
 */
#include "dayglass/lifecycle.hpp"

#include "dayglass/day_file.hpp"
#include "dayglass/day_store.hpp"
#include "dayglass/prune.hpp"
#include "dayglass/status.hpp"
#include "dayglass/tracker.hpp"
#include "dayglass/tracker_state.hpp"
#include "platform/system.hpp"


namespace dayglass {

base::Status setup_tracker(Host& host) {
    host.app_log(platform::source_log_line(host.system().desktop().foreground_source()));
    const Date date = today(host);
    DayFileRead loaded = read_day_file_checked(day_path(host, date));
    host.manage_tracker_state(date, std::move(loaded.day));
    if (TrackerState* state = host.tracker_state(); state != nullptr && loaded.problem) {
        std::lock_guard lock(state->mutex);
        // The read problem is stored only if the state still holds the date that was read, so it
        // is never attached to another day.
        if (state->date == date) state->unreadable_file = std::move(loaded.problem);
    }
    prune_history(host);
    return run_tracker_thread(host);
}

void save_at_exit(Host& host) { flush_today(host); }

}  // namespace dayglass
