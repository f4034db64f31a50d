// The library update thread: every 10 minutes, fetch a newer library for the next initialisation.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace kelvra::sdk {

// Waits `periods` steps of `step` (120 × 5 s), ending as soon as the stop flag is found set before a step.
void update_check_loop(std::filesystem::path folder, std::string platform, std::string file,
                       std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds step = std::chrono::seconds(5),
                       int steps = 120);
// One check: version.json against the loaded library; downloads "temp_<file>" when the remote one is newer.
void check_for_library_update(const std::filesystem::path& folder, const std::string& platform, const std::string& file);

}  // namespace kelvra::sdk
