// GtkStatusIcon is deprecated in GTK 3 but is the one XEmbed tray client GTK has.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "tray/xembed.hpp"

#include "gtk/gtk_init.hpp"

#include <gtk/gtk.h>

#include <cmath>
#include <memory>

namespace webshell::tray_detail {
namespace {

using Kind = TrayMenuItem::Kind;

constexpr const char* kIndexKey = "webshell-tray-index";

int scale_at(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
    return monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
}

GdkPixbuf* to_pixbuf(const TrayIconImage& image) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

bool gtk_available() { return gdk_display_get_default() != nullptr || detail::gtk_on_demand(); }

GtkTrayMenu::GtkTrayMenu(const std::vector<TrayMenuItem>& items, std::function<void(std::size_t)> on_choose)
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
            entry.handler = g_signal_connect(entry.widget, "activate", G_CALLBACK(&GtkTrayMenu::on_activate), this);
        }
        gtk_widget_show(entry.widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry.widget);
        entries_.push_back(entry);
    }
}

GtkTrayMenu::~GtkTrayMenu() {
    for (const Entry& entry : entries_) {
        if (entry.handler != 0) g_signal_handler_disconnect(entry.widget, entry.handler);
    }
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

void GtkTrayMenu::on_activate(GtkWidget* widget, void* data) {
    auto* self = static_cast<GtkTrayMenu*>(data);
    self->on_choose_(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kIndexKey)));
}

void GtkTrayMenu::update(std::size_t index, const TrayMenuItem& item) {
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

void GtkTrayMenu::popup() { gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr); }

struct XEmbedIcon::Callbacks {
    static gboolean on_button(GtkStatusIcon* /*icon*/, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<XEmbedIcon*>(data);
        if (event->button < 1 || event->button > 3 || event->type == GDK_3BUTTON_PRESS) return FALSE;
        const int x = static_cast<int>(std::lround(event->x_root));
        const int y = static_cast<int>(std::lround(event->y_root));
        const int scale = scale_at(x, y);
        const TrayIconEvent click{
            .kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click,
            .button = event->button == 1   ? MouseButton::Left
                      : event->button == 3 ? MouseButton::Right
                                           : MouseButton::Middle,
            .state = event->type == GDK_BUTTON_RELEASE ? MouseButtonState::Up : MouseButtonState::Down,
            .position = {x * scale, y * scale},
            .rect = self->rect()};
        self->on_click_(click);
        return FALSE;  // GTK goes on to open the menu on a right click
    }
    static void on_popup(GtkStatusIcon* /*icon*/, guint /*button*/, guint /*time*/, gpointer data) {
        static_cast<XEmbedIcon*>(data)->menu_.popup();
    }
    static void on_embedded(GObject* /*icon*/, GParamSpec* /*spec*/, gpointer data) {
        auto* self = static_cast<XEmbedIcon*>(data);
        self->on_embedded_(self->embedded());
    }
};

XEmbedIcon::XEmbedIcon(const TrayModel& model, GtkTrayMenu& menu, std::function<void(const TrayIconEvent&)> on_click,
                       std::function<void(bool)> on_embedded)
    : icon_(gtk_status_icon_new()), menu_(menu), on_click_(std::move(on_click)), on_embedded_(std::move(on_embedded)) {
    if (!model.id.empty()) gtk_status_icon_set_name(icon_, model.id.c_str());
    gtk_status_icon_set_title(icon_, model.title.c_str());
    show_tooltip(model.tooltip);
    show_icon(model);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(Callbacks::on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(Callbacks::on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(Callbacks::on_popup), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(Callbacks::on_embedded), this);
}

XEmbedIcon::~XEmbedIcon() {
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
}

void XEmbedIcon::set_visible(bool visible) { gtk_status_icon_set_visible(icon_, visible); }

void XEmbedIcon::show_tooltip(const std::string& text) {
    gtk_status_icon_set_tooltip_text(icon_, text.empty() ? nullptr : text.c_str());
}

void XEmbedIcon::show_icon(const TrayModel& model) {
    if (model.icon) {
        GdkPixbuf* pixbuf = to_pixbuf(*model.icon);
        gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
        g_object_unref(pixbuf);
    } else if (!model.icon_name.empty()) {
        gtk_status_icon_set_from_icon_name(icon_, model.icon_name.c_str());
    }
}

bool XEmbedIcon::embedded() const { return gtk_status_icon_is_embedded(icon_) != FALSE; }

std::optional<Rect> XEmbedIcon::rect() const {
    // An icon no tray holds still answers with a made-up 1 x 1 place at the origin.
    GdkRectangle area{};
    if (!embedded() || !gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr)) return std::nullopt;
    const int scale = scale_at(area.x, area.y);
    return Rect{.position = {area.x * scale, area.y * scale},
                .size = {static_cast<std::uint32_t>(std::max(area.width, 0) * scale),
                         static_cast<std::uint32_t>(std::max(area.height, 0) * scale)}};
}

}  // namespace webshell::tray_detail
