// Pure rules behind the Linux desktop queries, kept apart so they are tested without a display.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"

namespace platform::detail {

// A name that stands for a window class (an X11 class, a Wayland application id) as UTF-8 (bytes that are not
// UTF-8 are read as Latin-1, WM_CLASS's declared encoding), cut to kWindowClassMaxUnits UTF-16 units without
// splitting a character.
std::string window_class_text(std::string_view bytes);

// The class part of a WM_CLASS value ("instance\0class\0") as window_class_text gives it. Empty when the value
// holds no class.
std::string class_from_wm_class(std::string_view value);

// The rectangle both share; none when they do not overlap.
std::optional<Rect> intersect(const Rect& a, const Rect& b);

// Index of the monitor the window overlaps most (the first one on a tie); when it overlaps none, the one
// closest to it. None for an empty list.
std::optional<std::size_t> nearest_monitor_index(const Rect& window, std::span<const Rect> monitors);

// The work area of a monitor: the desktop's work area clipped to it, or the whole monitor when the desktop
// names none or it does not overlap the monitor.
Rect monitor_work_area(const Rect& monitor, const std::optional<Rect>& desktop_work_area);

// XDG_CURRENT_DESKTOP's value (a colon-separated list of desktop names, as "ubuntu:GNOME") names `desktop`,
// compared as the desktops write their names.
bool names_desktop(std::string_view current_desktops, std::string_view desktop);

}  // namespace platform::detail
