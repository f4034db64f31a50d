/*
 * Describes the StatusNotifierItem D-Bus interface as introspection XML and supplies its answers:
 * property values built from the tray model, and click events derived from the interface's method
 * calls. Values are built as new GVariants. Null stands for an unknown property or a method that
 * is not a click, and the caller builds the error or ignores the call.
 */
#include "tray/status_notifier.hpp"

namespace webshell::tray_detail {
namespace {

// The desktop tray parses this to register the item object. The property and method names here
// must match the ones status_notifier_property and status_notifier_click test for.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg type="i" name="x" direction="in"/>
      <arg type="i" name="y" direction="in"/>
    </method>
    <method name="Activate">
      <arg type="i" name="x" direction="in"/>
      <arg type="i" name="y" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg type="i" name="x" direction="in"/>
      <arg type="i" name="y" direction="in"/>
    </method>
    <method name="Scroll">
      <arg type="i" name="delta" direction="in"/>
      <arg type="s" name="orientation" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg type="s" name="status"/>
    </signal>
  </interface>
</node>)xml";

// a(iiay): ARGB32 pixels in network byte order, as the protocol wants them.
GVariant* pixmaps(const std::optional<TrayIconImage>& image) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (image) {
        // Computed in size_t rather than in the image's own field types; a 16×16 icon gives 256
        // pixels and a 1024-byte buffer. rgba must hold 4 bytes for each pixel.
        const std::size_t pixels = std::size_t{image->width} * image->height;
        auto* argb = static_cast<guint8*>(g_malloc(pixels * 4));
        for (std::size_t i = 0; i < pixels; ++i) {
            const guint8* rgba = &image->rgba[i * 4];
            // Each pixel moves its alpha byte to the front: RGBA bytes 10 20 30 FF become FF 10 20
            // 30.
            argb[i * 4 + 0] = rgba[3];
            argb[i * 4 + 1] = rgba[0];
            argb[i * 4 + 2] = rgba[1];
            argb[i * 4 + 3] = rgba[2];
        }
        // The variant takes ownership of argb and frees it with g_free when it is released; the
        // TRUE argument skips GLib's check of the bytes.
        GVariant* bytes = g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, pixels * 4, TRUE, g_free, argb);
        g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(image->width),
                              static_cast<gint32>(image->height), bytes);
    }
    // With no image the result is an empty a(iiay) list, never null.
    return g_variant_builder_end(&list);
}

bool is(const gchar* name, const char* expected) { return g_strcmp0(name, expected) == 0; }

}  // namespace

const char* status_notifier_introspection() { return kXml; }

GVariant* status_notifier_property(const TrayModel& model, const gchar* name) {
    // Category, Status and WindowId are fixed values; Id, Title, IconName, IconPixmap and the
    // tooltip text come from the model.
    if (is(name, "Category")) return g_variant_new_string("ApplicationStatus");
    if (is(name, "Id")) return g_variant_new_string(model.id.c_str());
    if (is(name, "Title")) return g_variant_new_string(model.title.c_str());
    if (is(name, "Status")) return g_variant_new_string("Active");
    if (is(name, "WindowId")) return g_variant_new_int32(0);
    if (is(name, "IconName")) return g_variant_new_string(model.icon_name.c_str());
    if (is(name, "IconPixmap")) return pixmaps(model.icon);
    // Name properties that are not used answer with empty strings rather than errors.
    if (is(name, "IconThemePath") || is(name, "OverlayIconName") || is(name, "AttentionIconName") ||
        is(name, "AttentionMovieName")) {
        return g_variant_new_string("");
    }
    if (is(name, "OverlayIconPixmap") || is(name, "AttentionIconPixmap")) return pixmaps(std::nullopt);
    if (is(name, "ToolTip")) {
        // The tuple is icon name, pixmaps, title, description: here an empty name, no pixmap, the
        // model's tooltip as title and an empty description.
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), model.tooltip.c_str(), "");
    }
    if (is(name, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
    if (is(name, "Menu")) return g_variant_new_object_path("/MenuBar");
    // The caller turns null into an UNKNOWN_PROPERTY error.
    return nullptr;
}

// Example: ContextMenu(120, 8) becomes a Right-button Up click at (120, 8) with no rect; Activate
// maps to Left and SecondaryActivate to Middle.
std::optional<TrayIconEvent> status_notifier_click(const gchar* method, GVariant* parameters) {
    MouseButton button;
    if (is(method, "Activate")) {
        button = MouseButton::Left;
    } else if (is(method, "SecondaryActivate")) {
        button = MouseButton::Middle;
    } else if (is(method, "ContextMenu")) {
        button = MouseButton::Right;
    } else {
        // Scroll and any other method yield no event.
        return std::nullopt;
    }
    gint32 x = 0;
    gint32 y = 0;
    // All three click methods carry (ii) in the XML above, so the format matches whenever a click
    // reaches this line.
    g_variant_get(parameters, "(ii)", &x, &y);
    return TrayIconEvent{.kind = TrayIconEvent::Kind::Click,
                         .button = button,
                         .state = MouseButtonState::Up,
                         .position = {x, y},
                         .rect = std::nullopt};
}

}  // namespace webshell::tray_detail
