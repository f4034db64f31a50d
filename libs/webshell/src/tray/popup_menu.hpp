// The tray's menu and tooltip as popups of the program's own, for trays that leave showing them to the icon (the
// XEmbed tray; a StatusNotifier host without dbusmenu, for the menu). They are made of GTK widgets by the GTK
// module (gtk/gtk_module.cpp), which is loaded, and GTK started, only when one is first needed. Event-loop
// thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webshell/tray.hpp"

namespace webshell::tray_detail {

class PopupMenu {
public:
    virtual ~PopupMenu() = default;
    // Shows an edit of the model; never reported back as a choice.
    virtual void update(std::size_t index, const TrayMenuItem& item) = 0;
    // Opens the menu at the pointer.
    virtual void popup() = 0;
};

class PopupTooltip {
public:
    virtual ~PopupTooltip() = default;
    // Shows `text` next to the pointer at (x, y), physical pixels; a shown tooltip takes the new text.
    virtual void show(const std::string& text, int x, int y) = 0;
    virtual void hide() = 0;
};

// on_choose gets the index of the activated item; a check item has toggled its mark already. None when GTK
// cannot be had (no display, the module missing, or an application on another backend).
std::unique_ptr<PopupMenu> make_popup_menu(const std::vector<TrayMenuItem>& items,
                                           std::function<void(std::size_t)> on_choose);
std::unique_ptr<PopupTooltip> make_popup_tooltip();

}  // namespace webshell::tray_detail
