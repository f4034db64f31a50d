#include "dayglass/tracker.hpp"

#include "dayglass/day_file.hpp"
#include "dayglass/day_store.hpp"
#include "dayglass/identity.hpp"
#include "dayglass/prune.hpp"
#include "dayglass/settings_readers.hpp"
#include "dayglass/status.hpp"
#include "dayglass/text.hpp"
#include "dayglass/tracker_state.hpp"
#include "platform/system.hpp"

#include <algorithm>
#include <vector>

namespace dayglass {

Tracker::Tracker(Host& host, DesktopEntryIndex names) : host_(host), names_(std::move(names)) {}

void Tracker::tick() {
    platform::Desktop& desktop = host_.system().desktop();
    if (!host_.consent_is_valid()) {
        desktop.rest();
        return;
    }

    // History cleared from here to the charge: the two seconds belong to what was cleared.
    std::uint64_t clearings = 0;
    if (TrackerState* state = host_.tracker_state()) {
        std::lock_guard lock(state->mutex);
        clearings = state->clearings;
    }
    const bool date_changed = rollover();
    if (date_changed || clearings != provisional_clearings_) {
        provisional_.clear();  // a new record, or an emptied one: nothing of theirs is left to move
        provisional_clearings_ = clearings;
    }
    if (is_paused(host_)) {
        desktop.rest();  // asked nothing until tracking resumes
    } else if (counts_as_use()) {
        charge(clearings);
    }
    settle_provisional();

    if (counter_ == 0 || date_changed || (counter_ + 1) % kSaveEveryTicks == 0) {
        flush_today(host_);
        refresh_status(host_);
    }
    ++counter_;
}

void Tracker::wait_and_tick(platform::TickGrid& grid) {
    platform::Clock& clock = host_.system().clock();
    clock.sleep_until(grid.next(clock.steady_now()));
    tick();
}

// The display name from the cache. A name that came from the file-name rule is looked up again when a scan of
// the application folders has ended since: the first, when the tick that first saw the application did not wait
// for it, or one after a change (an application installed after the start gets its entry's name).
std::string Tracker::name_of(const std::string& cache_key, const std::filesystem::path& image) {
    TrackerState& state = *host_.tracker_state();
    std::optional<std::string> cached;
    {
        std::lock_guard lock(state.mutex);
        if (const auto it = state.names.find(cache_key); it != state.names.end()) cached = it->second;
    }
    const auto unnamed = unnamed_.find(cache_key);
    if (cached && unnamed == unnamed_.end()) return *cached;
    names_.refresh(host_.system().clock().steady_now());
    if (cached && unnamed->second == names_.scans()) return *cached;  // nothing new since the last look-up
    std::optional<std::string> entry = entry_display_name(names_, image);
    if (entry) {
        unnamed_.erase(cache_key);
    } else {
        unnamed_.insert_or_assign(cache_key, names_.scans());
        if (cached) return *cached;
    }
    std::string name = entry ? std::move(*entry) : file_name_display(image.native());
    std::lock_guard lock(state.mutex);
    state.names.insert_or_assign(cache_key, name);
    return name;
}

// Replaces the record when the local date has changed; the old one is saved if it had changes, and history is
// pruned. True when the date changed.
bool Tracker::rollover() {
    TrackerState* state = host_.tracker_state();
    if (state == nullptr) return false;
    const Date now = today(host_);
    {
        std::lock_guard lock(state->mutex);
        if (state->date == now) return false;
    }
    // Only this thread changes the date, so it is still the old one below.
    const auto new_path = day_path(host_, now);
    {
        std::lock_guard files(state->files_mutex);
        Date old_date;
        Day old_day;
        bool old_dirty = false;
        std::optional<std::string> old_unreadable;
        {
            std::lock_guard lock(state->mutex);
            DayFileRead loaded = read_day_file_checked(new_path);
            old_date = state->date;
            old_day = std::exchange(state->day, std::move(loaded.day));
            state->date = now;
            old_dirty = std::exchange(state->dirty, false);
            old_unreadable = std::exchange(state->unreadable_file, std::move(loaded.problem));
            state->save_failing = false;
        }
        if (old_dirty) (void)save_day(host_, old_date, old_day, old_unreadable);
    }
    prune_history(host_);
    return true;
}

bool Tracker::counts_as_use() {
    platform::Desktop& desktop = host_.system().desktop();
    const std::uint64_t threshold = idle_threshold_secs(settings_get_u64(host_, "idleMin", 3));
    if (desktop.idle_seconds() < threshold) return true;
    return fullscreen_and_busy(desktop);
}

void Tracker::charge(std::uint64_t clearings) {
    platform::System& system = host_.system();
    TrackerState* state = host_.tracker_state();
    if (state == nullptr) return;
    auto app = foreground_app(system.desktop(), system.processes(), names_, system.clock().steady_now());
    if (!app) return;
    for (const auto& ignored : ignored_apps(host_)) {
        if (ignored.exe == app->key) return;
    }

    std::string name = app->name ? std::move(*app->name) : name_of(unicode_lower(app->image.native()), app->image);

    const std::size_t hour = std::min<std::uint32_t>(system.clock().local_now().secs_since_midnight / 3600, 23);
    std::lock_guard lock(state->mutex);
    if (state->clearings != clearings) return;
    state->day.hours[hour] = saturating_add(state->day.hours[hour], kSecsPerTick);
    AppTime& entry = state->day.apps[app->key];
    entry.name = std::move(name);
    entry.secs = saturating_add(entry.secs, kSecsPerTick);
    state->dirty = true;
    if (!app->provisional_id) return;
    Provisional& charged = provisional_[std::move(*app->provisional_id)];
    if (charged.key != app->key) charged = Provisional{app->key, 0};  // what went under an earlier key stays there
    charged.secs = saturating_add(charged.secs, kSecsPerTick);
}

// Once a scan has found the desktop entry of a Wayland id charged under a provisional key, what this tracker
// charged for the id today moves to the entry's key, so one application's time ends up under one key whenever
// the scan ended. The hours stay as they are. Another source may have charged the provisional key too (an X11
// process of that file name): its time stays. An entry whose key is ignored takes none of it.
void Tracker::settle_provisional() {
    TrackerState* state = host_.tracker_state();
    if (provisional_.empty() || state == nullptr) return;
    const auto now = host_.system().clock().steady_now();
    names_.refresh(now);  // takes in a scan that has ended, and starts one when it is due
    if (names_.scans() == provisional_scans_) return;
    provisional_scans_ = names_.scans();

    struct Move {
        std::string from;
        std::uint64_t secs;
        AppIdentity to;
    };
    std::vector<Move> moves;
    for (auto it = provisional_.begin(); it != provisional_.end();) {
        AppIdentity found = app_from_app_id(names_, it->first, now);
        if (found.provisional_id) {
            ++it;
            continue;
        }
        if (found.key != it->second.key) {
            moves.push_back({std::move(it->second.key), it->second.secs, std::move(found)});
        }
        it = provisional_.erase(it);
    }
    if (moves.empty()) return;
    const auto ignored = ignored_apps(host_);

    std::lock_guard lock(state->mutex);
    if (state->clearings != provisional_clearings_) return;  // cleared with the history
    for (auto& move : moves) {
        const auto from = state->day.apps.find(move.from);
        if (from == state->day.apps.end()) continue;
        const std::uint64_t secs = std::min(move.secs, from->second.secs);
        from->second.secs -= secs;
        if (from->second.secs == 0) state->day.apps.erase(from);
        state->dirty = true;
        const bool is_ignored = std::any_of(ignored.begin(), ignored.end(),
                                            [&](const IgnoredApp& app) { return app.exe == move.to.key; });
        if (is_ignored) continue;  // never charged, so its time goes
        AppTime& entry = state->day.apps[move.to.key];
        entry.name = std::move(*move.to.name);  // an id with an entry has its name
        entry.secs = saturating_add(entry.secs, secs);
    }
}

void tracker_loop(Host& host) {
    platform::allow_late_wakeups(kTickSlack);
    DesktopEntryIndex names(xdg_application_dirs());
    names.refresh(host.system().clock().steady_now());  // read while the first tick is awaited
    Tracker tracker(host, std::move(names));
    platform::TickGrid grid(kTickPeriod, host.system().clock().steady_now());
    for (;;) tracker.wait_and_tick(grid);
}

base::Status run_tracker_thread(Host& host) {
    return host.start_thread(kTrackerThreadName, [](Host& thread_host) { tracker_loop(thread_host); });
}

}  // namespace dayglass
