#include "dayglass/lifecycle.hpp"

#include "dayglass/day_store.hpp"
#include "dayglass/prune.hpp"
#include "dayglass/status.hpp"
#include "dayglass/tracker.hpp"
#include "dayglass/tracker_state.hpp"


namespace dayglass {

base::Status setup_tracker(Host& host) {
    const Date date = today(host);
    host.manage_tracker_state(date, read_day(host, date));
    prune_history(host);
    return run_tracker_thread(host);
}

void save_at_exit(Host& host) { flush_today(host); }

}  // namespace dayglass
