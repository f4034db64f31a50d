// A stand-in system tray (the XEmbed side of a panel): owns _NET_SYSTEM_TRAY_S<screen>, announces itself with a
// MANAGER message, and docks every icon that asks with SYSTEM_TRAY_REQUEST_DOCK into a window of its own at the
// top right of the screen, one icon after the other. Runs on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace webshell::testing {

struct XEmbedTrayOptions {
    // The panel's height, and each icon's width and height unless `size_by_hints`.
    std::uint16_t side = 24;
    // As trays built on GtkSocket (trayer) do: an icon is as wide as the minimum size in its WM_NORMAL_HINTS,
    // else their base size, else 1 pixel, and as high as the panel.
    bool size_by_hints = false;
    // Published as _NET_SYSTEM_TRAY_ICON_SIZE on the tray's window, the size the tray would like its icons to be.
    std::optional<std::uint32_t> icon_size{};
    // The tray asks its icons for a 32-bit visual (_NET_SYSTEM_TRAY_VISUAL), as composited panels do.
    bool argb = false;
    // Called on the tray's thread with each icon window it docks.
    std::function<void(std::uint32_t)> on_dock{};
};

class XEmbedTray {
public:
    // None when the display cannot be reached or another system tray holds the selection.
    static std::unique_ptr<XEmbedTray> start(XEmbedTrayOptions options = {});
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    // The icon windows docked so far, in order.
    std::vector<std::uint32_t> docked() const;
    // Gives a docked icon another size, as a panel does when its own size changes.
    void resize(std::uint32_t icon, std::uint16_t width, std::uint16_t height);

    struct State;

private:
    XEmbedTray() = default;
    std::unique_ptr<State> state_;
};

}  // namespace webshell::testing
