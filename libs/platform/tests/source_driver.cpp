/*
 * Builds a foreground source over its own Wayland connection for tests. The registry listener
 * records the first announcement of the wanted global, one round trip collects the globals, the
 * factory makes the source from that global's name and version, and two more round trips let it
 * finish setting up. A background thread then dispatches events until the destructor stops the
 * connection. If the source could not be made, source() stays null. The lost_ flag is atomic
 * because the event thread sets it while the test thread reads it.
 */
#include "source_driver.hpp"

#include <wayland-client.h>

#include <chrono>
#include <optional>

namespace platform::testing {
namespace {

constexpr wl_registry_listener kRegistry = {
    .global =
        [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
            auto& global = *static_cast<SourceDriver::Global*>(data);
            // Only the first announcement of the interface is kept; later ones with the same
            // interface are ignored.
            if (global.interface == interface && !global.found) global.found = {name, version};
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

}  // namespace

SourceDriver::SourceDriver(const std::string& socket, const std::string& interface, const Factory& make)
    : global_{interface, std::nullopt}, connection_(socket) {
    using Result = WaylandConnection::Result;
    if (!connection_.connect()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    registry_ = wl_display_get_registry(connection_.display());
    wl_registry_add_listener(registry_, &kRegistry, &global_);
    if (connection_.roundtrip(deadline) != Result::done || !global_.found) return;
    source_ = make(registry_, global_.found->first, global_.found->second);
    if (!source_) return;
    // If either round trip fails, the source is dropped, so source() returns null and no event
    // thread is started.
    if (connection_.roundtrip(deadline) != Result::done || connection_.roundtrip(deadline) != Result::done) {
        source_.reset();
        return;
    }
    thread_ = std::thread([this] {
        // The condition never holds, so dispatching ends only when stop() is called or the
        // connection is lost; only loss sets lost_.
        if (connection_.dispatch_until([] { return false; }) == Result::lost) lost_ = true;
    });
}

// The connection is stopped and the event thread joined before the source and registry are
// destroyed, so no event is dispatched to a freed object.
SourceDriver::~SourceDriver() {
    connection_.stop();
    if (thread_.joinable()) thread_.join();
    source_.reset();
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    connection_.disconnect();
}

}  // namespace platform::testing
