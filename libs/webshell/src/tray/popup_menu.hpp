// The tray's menu as a popup of the program's own, for trays that leave showing it to the icon (the XEmbed tray,
// a StatusNotifier host without dbusmenu). It is made of GTK widgets by the GTK module (gtk/gtk_module.cpp),
// which is loaded, and GTK started, only when a menu is first needed. Event-loop thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// on_choose gets the index of the activated item; a check item has toggled its mark already. None when GTK
// cannot be had (no display, the module missing, or an application on another backend).
std::unique_ptr<PopupMenu> make_popup_menu(const std::vector<TrayMenuItem>& items,
                                           std::function<void(std::size_t)> on_choose);

}  // namespace webshell::tray_detail
