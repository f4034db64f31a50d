// A small compositor of our own for the tests: it speaks KDE's window list (org_kde_plasma_window_management)
// on a socket of its own and lets the test announce windows and change their state. It runs its own thread;
// every call waits until that thread has done it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform::testing {

struct PlasmaCompositorOptions {
    std::uint32_t window_management_version = 16;
};

struct StandInWindow {
    std::uint32_t pid = 0;
    std::string app_id;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 800;
    std::uint32_t height = 600;
};

// The state bits the window list uses.
inline constexpr std::uint32_t kActive = 1u << 0;
inline constexpr std::uint32_t kFullscreen = 1u << 3;

class PlasmaCompositor {
public:
    // Listens on `socket` (an absolute path) until destroyed; destroying it drops every client.
    PlasmaCompositor(const std::filesystem::path& socket, PlasmaCompositorOptions options = {});
    ~PlasmaCompositor();
    PlasmaCompositor(const PlasmaCompositor&) = delete;
    PlasmaCompositor& operator=(const PlasmaCompositor&) = delete;

    // Maps a window and tells every client; returns its number.
    std::uint32_t map_window(const StandInWindow& window);
    void set_state(std::uint32_t window, std::uint32_t flags);
    void set_geometry(std::uint32_t window, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
    void unmap_window(std::uint32_t window);
    // Makes `window` the only active one.
    void activate(std::uint32_t window);

    // How many window objects clients hold.
    std::size_t window_objects();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
