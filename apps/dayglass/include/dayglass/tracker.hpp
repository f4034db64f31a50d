// The tracker: every two seconds, charge two seconds to the current hour and the application in front.
#pragma once

#include "dayglass/display_names.hpp"
#include "dayglass/host.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace dayglass {

inline constexpr std::chrono::seconds kTickPeriod{2};
inline constexpr std::uint64_t kSecsPerTick = 2;
inline constexpr std::uint64_t kSaveEveryTicks = 30;

// One tracker's progress between ticks. tick() is one pass of the loop without its sleep, so tests drive it
// with a fake desktop and clock.
class Tracker {
public:
    Tracker(Host& host, DesktopEntryIndex names);

    void tick();

    // Ticks that passed the consent gate.
    std::uint64_t consented_ticks() const { return counter_; }

private:
    bool rollover();
    bool counts_as_use();
    void charge();

    std::string name_of(const std::string& cache_key, const std::filesystem::path& image);

    Host& host_;
    DesktopEntryIndex names_;
    // Cache keys named by the file-name rule, with the scan of the application folders that found no entry: an
    // application installed later may still get its entry's name.
    std::unordered_map<std::string, std::uint64_t> unnamed_;
    std::uint64_t counter_ = 0;
};

// The loop: sleep two seconds, tick, forever.
[[noreturn]] void tracker_loop(Host& host);

// Starts the tracker thread (detached); it runs until the process ends.
base::Status run_tracker_thread(Host& host);

}  // namespace dayglass
