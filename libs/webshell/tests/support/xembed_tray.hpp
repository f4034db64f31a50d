// A stand-in system tray (the XEmbed side of a panel): owns _NET_SYSTEM_TRAY_S<screen>, announces itself with a
// MANAGER message, and docks every icon that asks with SYSTEM_TRAY_REQUEST_DOCK into a window of its own at the
// top right of the screen, one icon of `side` pixels after the other. Runs on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace webshell::testing {

class XEmbedTray {
public:
    // None when the display cannot be reached or another system tray holds the selection. `on_dock` is called
    // on the tray's thread with each icon window it docks.
    // `argb`: the tray asks its icons for a 32-bit visual (_NET_SYSTEM_TRAY_VISUAL), as composited panels do.
    static std::unique_ptr<XEmbedTray> start(std::uint16_t side = 24,
                                             std::function<void(std::uint32_t)> on_dock = {}, bool argb = false);
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    // The icon windows docked so far, in order.
    std::vector<std::uint32_t> docked() const;

    struct State;

private:
    XEmbedTray() = default;
    std::unique_ptr<State> state_;
};

}  // namespace webshell::testing
