// Drives a foreground source the way the Wayland desktop does: one connection; the source made from the
// compositor's global while the connection is set up, then two round trips; then an event thread of its own
// that dispatches until the driver is destroyed or the compositor goes away. The test asks from its own thread.
#pragma once

#include "test_processes.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "../src/foreground_source.hpp"
#include "wayland_connection.hpp"

struct wl_registry;

namespace platform::testing {

class SourceDriver {
public:
    using Factory = std::function<std::unique_ptr<detail::ForegroundSource>(wl_registry*, std::uint32_t name,
                                                                            std::uint32_t version)>;

    // `socket`: the compositor's socket path; `interface`: the global the source follows.
    SourceDriver(const std::string& socket, const std::string& interface, const Factory& make);
    ~SourceDriver();
    SourceDriver(const SourceDriver&) = delete;
    SourceDriver& operator=(const SourceDriver&) = delete;

    // None when there was no compositor, it did not offer the global, or the factory gave no source.
    detail::ForegroundSource* source() const { return source_.get(); }
    // The compositor has gone away.
    bool lost() const { return lost_; }

    // The global looked for, and its name and version once the compositor announced it.
    struct Global {
        std::string interface;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
    };

private:
    Global global_;
    WaylandConnection connection_;
    wl_registry* registry_ = nullptr;
    std::unique_ptr<detail::ForegroundSource> source_;
    std::atomic<bool> lost_{false};
    std::thread thread_;
};

}  // namespace platform::testing
