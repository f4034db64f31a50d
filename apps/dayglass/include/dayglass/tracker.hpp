// The tracker: every two seconds, charge two seconds to the current hour and the application in front.
#pragma once

#include "dayglass/display_names.hpp"
#include "dayglass/host.hpp"
#include "platform/clock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace dayglass {

// Ticks fall on the multiples of the period on the steady clock, so the time a tick takes does not add up.
inline constexpr std::chrono::seconds kTickPeriod{2};
// How late the system may wake the tracker, to serve the wake-up together with others; the grid stays.
inline constexpr std::chrono::milliseconds kTickSlack{50};
inline constexpr std::uint64_t kSecsPerTick = 2;
inline constexpr std::uint64_t kSaveEveryTicks = 30;
inline constexpr const char* kTrackerThreadName = "dayglass-track";

// One tracker's progress between ticks. tick() is one pass of the loop without its sleep, so tests drive it
// with a fake desktop and clock.
class Tracker {
public:
    Tracker(Host& host, DesktopEntryIndex names);

    void tick();
    // Sleeps on the host's clock until the next moment of `grid`, then ticks.
    void wait_and_tick(platform::TickGrid& grid);

    // Ticks that passed the consent gate.
    std::uint64_t consented_ticks() const { return counter_; }

private:
    bool rollover();
    bool counts_as_use();
    // Charges the tick unless history was cleared since it began (`clearings` as it was then).
    void charge(std::uint64_t clearings);
    // Moves the time of Wayland ids charged under a provisional key to their entry's key once a scan finds it.
    void settle_provisional();

    std::string name_of(const std::string& cache_key, const std::filesystem::path& image);

    Host& host_;
    DesktopEntryIndex names_;
    // Cache keys named by the file-name rule, with the scan of the application folders that found no entry: an
    // application installed later may still get its entry's name.
    std::unordered_map<std::string, std::uint64_t> unnamed_;
    // What this tracker charged today under a provisional key, by Wayland id: dropped at a change of date or a
    // clearing of history.
    struct Provisional {
        std::string key;
        std::uint64_t secs = 0;
    };
    std::unordered_map<std::string, Provisional> provisional_;
    std::uint64_t provisional_clearings_ = 0;  // `clearings` while they were charged
    std::uint64_t provisional_scans_ = 0;      // the scans they were last looked up in
    std::uint64_t counter_ = 0;
};

// The loop: a tick every two seconds of the steady clock, forever.
[[noreturn]] void tracker_loop(Host& host);

// Starts the tracker thread (detached); it runs until the process ends.
base::Status run_tracker_thread(Host& host);

}  // namespace dayglass
