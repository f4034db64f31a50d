// The XEmbed tray icon, used while no StatusNotifierWatcher is on the session bus: a small X window of our own,
// docked into the system tray (the owner of the _NET_SYSTEM_TRAY_S<screen> selection) with
// SYSTEM_TRAY_REQUEST_DOCK and drawn from the icon image, over a connection to the X server of its own that the
// event loop watches. No toolkit: the icon costs what its window costs. Event-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tray/tray_model.hpp"

namespace webshell::tray_detail {

class XEmbedIcon {
public:
    // on_click gets every press and release of the left, middle and right buttons on the icon; on_embedded
    // whether a system tray holds the icon, each time that changes; on_hover the pointer's place once it has
    // rested on the icon for a moment (time for the tooltip), and none when it leaves or a button is pressed.
    XEmbedIcon(const TrayModel& model, GMainContext* context, std::function<void(const TrayIconEvent&)> on_click,
               std::function<void(bool)> on_embedded,
               std::function<void(std::optional<PhysicalPosition>)> on_hover = {});
    ~XEmbedIcon();
    XEmbedIcon(const XEmbedIcon&) = delete;
    XEmbedIcon& operator=(const XEmbedIcon&) = delete;

    // Whether the display could be reached; an icon without one stays invisible.
    bool connected() const;
    // Shown: docked into the system tray, now or as soon as one appears. Hidden: the icon's window is gone.
    void set_visible(bool visible);
    void show_icon(const TrayModel& model);
    bool embedded() const;
    // The icon's place in physical pixels, while a system tray holds it.
    std::optional<Rect> rect() const;
    // The icon's X window while it is shown (for tests), else 0.
    std::uint32_t window() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace webshell::tray_detail
