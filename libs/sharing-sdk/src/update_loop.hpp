// The library update thread: every 10 minutes, fetch a newer library for the next initialisation.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace kelvra::sdk {

// Repeats: waits `steps` steps of `step` (120 × 5 s), then checks. Ends as soon as `stopped` is found true
// before a step.
void update_check_loop(const std::filesystem::path& folder, const std::string& platform, const std::string& file,
                       const std::function<bool()>& stopped, std::chrono::milliseconds step = std::chrono::seconds(5),
                       int steps = 120);
// One check: version.json against the loaded library; downloads "temp_<file>" when the remote one is newer.
void check_for_library_update(const std::filesystem::path& folder, const std::string& platform, const std::string& file);

}  // namespace kelvra::sdk
