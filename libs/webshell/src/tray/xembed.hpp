// The GTK side of the tray: the menu as GTK widgets, and the XEmbed tray icon (GtkStatusIcon) used while no
// StatusNotifierWatcher is on the session bus. Event-loop thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tray/tray_model.hpp"

extern "C" {
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkStatusIcon GtkStatusIcon;
}

namespace webshell::tray_detail {

// Whether GTK has a display to show widgets on (the GTK backend opened one).
bool gtk_available();

class GtkTrayMenu {
public:
    // on_choose gets the index of the activated item; a check item has toggled its mark already.
    GtkTrayMenu(const std::vector<TrayMenuItem>& items, std::function<void(std::size_t)> on_choose);
    ~GtkTrayMenu();
    GtkTrayMenu(const GtkTrayMenu&) = delete;
    GtkTrayMenu& operator=(const GtkTrayMenu&) = delete;

    // Shows an edit of the model; never reported back as a choice.
    void update(std::size_t index, const TrayMenuItem& item);
    // Opens the menu at the pointer.
    void popup();

private:
    struct Entry {
        GtkWidget* widget = nullptr;
        unsigned long handler = 0;
    };
    static void on_activate(GtkWidget* widget, void* data);

    GtkWidget* menu_;
    std::vector<Entry> entries_;
    std::function<void(std::size_t)> on_choose_;
};

class XEmbedIcon {
public:
    XEmbedIcon(const TrayModel& model, GtkTrayMenu& menu, std::function<void(const TrayIconEvent&)> on_click,
               std::function<void(bool)> on_embedded);
    ~XEmbedIcon();
    XEmbedIcon(const XEmbedIcon&) = delete;
    XEmbedIcon& operator=(const XEmbedIcon&) = delete;

    void set_visible(bool visible);
    void show_tooltip(const std::string& text);
    void show_icon(const TrayModel& model);
    bool embedded() const;
    // The icon's place in physical pixels, while a system tray holds it.
    std::optional<Rect> rect() const;

private:
    struct Callbacks;

    GtkStatusIcon* icon_;
    GtkTrayMenu& menu_;
    std::function<void(const TrayIconEvent&)> on_click_;
    std::function<void(bool)> on_embedded_;
};

}  // namespace webshell::tray_detail
