// The GTK module (libwebshell-gtk.so): GTK's start and the tray's popup menu and tooltip. A module of its own so that GTK is
// mapped into the program only when a window or a menu first needs it; the web engine's module needs it too.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tray/popup_menu.hpp"

namespace webshell::detail {
namespace {

using tray_detail::PopupMenu;
using Kind = TrayMenuItem::Kind;

constexpr const char* kIndexKey = "webshell-tray-index";

class GtkPopupMenu final : public PopupMenu {
public:
    GtkPopupMenu(const std::vector<TrayMenuItem>& items, std::function<void(std::size_t)> on_choose)
        : menu_(gtk_menu_new()), on_choose_(std::move(on_choose)) {
        g_object_ref_sink(menu_);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const TrayMenuItem& item = items[i];
            Entry entry;
            switch (item.kind) {
                case Kind::Separator: entry.widget = gtk_separator_menu_item_new(); break;
                case Kind::Check: entry.widget = gtk_check_menu_item_new_with_label(item.text.c_str()); break;
                case Kind::Plain: entry.widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
            }
            if (item.kind == Kind::Check) {
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry.widget), item.checked);
            }
            if (item.kind != Kind::Separator) {
                gtk_widget_set_sensitive(entry.widget, item.enabled);
                g_object_set_data(G_OBJECT(entry.widget), kIndexKey, GSIZE_TO_POINTER(i));
                entry.handler = g_signal_connect(entry.widget, "activate", G_CALLBACK(&GtkPopupMenu::on_activate), this);
            }
            gtk_widget_show(entry.widget);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry.widget);
            entries_.push_back(entry);
        }
    }

    ~GtkPopupMenu() override {
        for (const Entry& entry : entries_) {
            if (entry.handler != 0) g_signal_handler_disconnect(entry.widget, entry.handler);
        }
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }

    GtkPopupMenu(const GtkPopupMenu&) = delete;
    GtkPopupMenu& operator=(const GtkPopupMenu&) = delete;

    void update(std::size_t index, const TrayMenuItem& item) override {
        if (index >= entries_.size() || item.kind == Kind::Separator) return;
        const Entry& entry = entries_[index];
        gtk_menu_item_set_label(GTK_MENU_ITEM(entry.widget), item.text.c_str());
        gtk_widget_set_sensitive(entry.widget, item.enabled);
        if (item.kind == Kind::Check) {
            // Setting the mark activates the item in GTK; that is no choice of the user's.
            g_signal_handler_block(entry.widget, entry.handler);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry.widget), item.checked);
            g_signal_handler_unblock(entry.widget, entry.handler);
        }
    }

    // The click that asks for the menu reached the tray icon or the bus, not GTK, so GTK is handed one of its own
    // at the pointer: without a trigger event it has no place to open the menu.
    void popup() override {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        GdkWindow* root = gdk_get_default_root_window();
        if (pointer == nullptr || root == nullptr) return;
        int x = 0;
        int y = 0;
        gdk_window_get_device_position(root, pointer, &x, &y, nullptr);
        GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
        event->button.window = GDK_WINDOW(g_object_ref(root));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = event->button.x_root = x;
        event->button.y = event->button.y_root = y;
        event->button.button = GDK_BUTTON_SECONDARY;
        gdk_event_set_device(event, pointer);
        gtk_menu_popup_at_pointer(GTK_MENU(menu_), event);
        gdk_event_free(event);
    }

private:
    struct Entry {
        GtkWidget* widget = nullptr;
        gulong handler = 0;
    };

    static void on_activate(GtkWidget* widget, gpointer data) {
        auto* self = static_cast<GtkPopupMenu*>(data);
        self->on_choose_(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kIndexKey)));
    }

    GtkWidget* menu_;
    std::vector<Entry> entries_;
    std::function<void(std::size_t)> on_choose_;
};

// A tooltip as GTK draws its own: a popup window in the theme's tooltip style, below the pointer, or above it in
// the lower half of the screen (where panels put their trays).
class GtkPopupTooltip final : public tray_detail::PopupTooltip {
public:
    GtkPopupTooltip() : window_(gtk_window_new(GTK_WINDOW_POPUP)), label_(gtk_label_new(nullptr)) {
        g_object_ref_sink(window_);
        gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_TOOLTIP);
        gtk_style_context_add_class(gtk_widget_get_style_context(window_), GTK_STYLE_CLASS_TOOLTIP);
        gtk_container_set_border_width(GTK_CONTAINER(window_), 6);
        gtk_container_add(GTK_CONTAINER(window_), label_);
        gtk_widget_show(label_);
    }
    ~GtkPopupTooltip() override {
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
    GtkPopupTooltip(const GtkPopupTooltip&) = delete;
    GtkPopupTooltip& operator=(const GtkPopupTooltip&) = delete;

    void show(const std::string& text, int x, int y) override {
        if (text.empty()) {
            hide();
            return;
        }
        gtk_label_set_text(GTK_LABEL(label_), text.c_str());
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
        GdkRectangle area{0, 0, 0, 0};
        if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
        int width = 0;
        int height = 0;
        gtk_widget_get_preferred_width(window_, nullptr, &width);
        gtk_widget_get_preferred_height(window_, nullptr, &height);
        const int px = x / scale;
        const int py = y / scale;
        const int left = std::clamp(px - width / 2, area.x, std::max(area.x, area.x + area.width - width));
        const int top = py > area.y + area.height / 2 ? py - height - 12 : py + 20;
        gtk_window_move(GTK_WINDOW(window_), left, top);
        gtk_widget_show(window_);
    }

    void hide() override { gtk_widget_hide(window_); }

private:
    GtkWidget* window_;
    GtkWidget* label_;
};

}  // namespace
}  // namespace webshell::detail

// The module's entries, found by name (gtk_init.cpp, tray/popup_menu.cpp).
extern "C" {

// Starts GTK on the calling thread, on X11; false without a display.
bool webshell_gtk_start() {
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

// Whether GTK has a display open (started by the program, or by a test that runs GTK itself).
bool webshell_gtk_display_open() { return gdk_display_get_default() != nullptr; }

webshell::tray_detail::PopupMenu* webshell_gtk_popup_menu(const std::vector<webshell::TrayMenuItem>* items,
                                                          std::function<void(std::size_t)>* on_choose) {
    return new webshell::detail::GtkPopupMenu(*items, std::move(*on_choose));  // NOLINT: the caller owns it
}

webshell::tray_detail::PopupTooltip* webshell_gtk_popup_tooltip() {
    return new webshell::detail::GtkPopupTooltip();  // NOLINT: the caller owns it
}

}  // extern "C"
