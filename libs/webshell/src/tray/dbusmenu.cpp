/*
 * Builds the GVariant replies that a com.canonical.dbusmenu host asks for, for a flat tray menu
 * read from a TrayModel. Bus ids map to model positions (0 is the root, i + 1 is item i), and
 * known() bounds-checks them. item_properties builds one item's a{sv} dictionary, filtered by the
 * requested names; the layout, group-properties, single-property and update answers all reuse it.
 * The methods that take an id from the bus set a D-Bus InvalidArgs error and return null for ids
 * outside the model.
 */
#include "tray/dbusmenu.hpp"

namespace webshell::tray_detail {
namespace {

using Kind = TrayMenuItem::Kind;

// Returned unchanged by dbusmenu_introspection.
constexpr const char* kXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// Constant because the layout's shape never changes; every GetLayout reply reports it.
constexpr guint32 kRevision = 1;

// A null or empty list means every property is wanted; otherwise a name needs an exact match in
// the null-terminated list.
bool wanted(const gchar* const* names, const char* name) {
    if (names == nullptr || names[0] == nullptr) return true;
    for (; *names != nullptr; ++names) {
        if (g_strcmp0(*names, name) == 0) return true;
    }
    return false;
}

// Each value arrives floating. A wanted one is taken over by the builder; a filtered one is sunk
// and unreffed so it is freed.
void add(GVariantBuilder* properties, const gchar* const* names, const char* name, GVariant* value) {
    if (wanted(names, name)) {
        g_variant_builder_add(properties, "{sv}", name, value);
    } else {
        g_variant_unref(g_variant_ref_sink(value));
    }
}

// a{sv} of one item (id > 0) or of the root (id 0).
GVariant* item_properties(const TrayModel& model, gint32 id, const gchar* const* names) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // The root only announces that its children form a submenu.
    if (id == 0) {
        add(&properties, names, "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&properties);
    }
    // Non-root ids must already lie within the model: id 3 reads items[2].
    const TrayMenuItem& item = model.items[static_cast<std::size_t>(id - 1)];
    if (item.kind == Kind::Separator) {
        add(&properties, names, "type", g_variant_new_string("separator"));
        return g_variant_builder_end(&properties);
    }
    // Non-separator items always report visible as true; enabled comes from the model.
    add(&properties, names, "label", g_variant_new_string(dbusmenu_label(item.text).c_str()));
    add(&properties, names, "enabled", g_variant_new_boolean(item.enabled));
    add(&properties, names, "visible", g_variant_new_boolean(TRUE));
    if (item.kind == Kind::Check) {
        add(&properties, names, "toggle-type", g_variant_new_string("checkmark"));
        // dbusmenu wants the check state as an int32, 1 for checked and 0 for unchecked.
        add(&properties, names, "toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
    }
    return g_variant_builder_end(&properties);
}

bool known(const TrayModel& model, gint32 id) {
    // With 4 items, ids 0 to 4 are known; -1 and 5 are not.
    return id >= 0 && static_cast<std::size_t>(id) <= model.items.size();
}

// Only the root gets children. A negative depth means unlimited and is passed down unchanged, a
// positive depth drops by one per level, and depth 0 returns the root with an empty child list.
GVariant* node(const TrayModel& model, gint32 id, gint32 depth, const gchar* const* names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
        for (std::size_t i = 0; i < model.items.size(); ++i) {
            const auto child = static_cast<gint32>(i + 1);
            // Each child is boxed as a variant, as the av field requires.
            g_variant_builder_add(&children, "v", node(model, child, depth < 0 ? depth : depth - 1, names));
        }
    }
    return g_variant_new("(i@a{sv}av)", id, item_properties(model, id, names), &children);
}

void set_unknown(GError** error, gint32 id) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

}  // namespace

const char* dbusmenu_introspection() { return kXml; }

// "Save_as" becomes "Save__as"; every other character is copied unchanged.
std::string dbusmenu_label(std::string_view text) {
    std::string label;
    label.reserve(text.size());
    for (const char c : text) {
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

std::optional<std::size_t> dbusmenu_index(const TrayModel& model, gint32 id) {
    // The root (0) is known but not an item, so it yields none along with ids out of range.
    if (id <= 0 || !known(model, id)) return std::nullopt;
    return static_cast<std::size_t>(id - 1);
}

GVariant* dbusmenu_get_layout(const TrayModel& model, gint32 parent, gint32 depth, const gchar* const* names,
                              GError** error) {
    if (!known(model, parent)) {
        set_unknown(error, parent);
        return nullptr;
    }
    // The fixed revision is paired with the node tree built from `parent` down.
    return g_variant_new("(u@(ia{sv}av))", kRevision, node(model, parent, depth, names));
}

GVariant* dbusmenu_get_group_properties(const TrayModel& model, GVariant* ids, const gchar* const* names) {
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&iter, "i", &id)) {
        // Unknown ids are skipped rather than failing the call, so the reply can hold fewer
        // entries than were asked for.
        if (known(model, id)) g_variant_builder_add(&result, "(i@a{sv})", id, item_properties(model, id, names));
    }
    return g_variant_new("(a(ia{sv}))", &result);
}

GVariant* dbusmenu_get_property(const TrayModel& model, gint32 id, const gchar* name, GError** error) {
    if (!known(model, id)) {
        set_unknown(error, id);
        return nullptr;
    }
    // A one-name filter means only the requested property is built.
    const gchar* names[] = {name, nullptr};
    // Sinking takes ownership of the floating dictionary so it can be unreffed once the value is
    // looked up.
    GVariant* properties = g_variant_ref_sink(item_properties(model, id, names));
    GVariant* value = g_variant_lookup_value(properties, name, nullptr);
    g_variant_unref(properties);
    // Reached when the item lacks that property, for example "label" on a separator or
    // "toggle-state" on a plain item.
    if (value == nullptr) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
        return nullptr;
    }
    // The reply takes its own reference to the boxed value, so the lookup's reference is dropped.
    GVariant* reply = g_variant_new("(v)", value);
    g_variant_unref(value);
    return reply;
}

GVariant* dbusmenu_object_property(const gchar* name) {
    if (g_strcmp0(name, "Version") == 0) return g_variant_new_uint32(3);
    if (g_strcmp0(name, "TextDirection") == 0) return g_variant_new_string("ltr");
    if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("normal");
    // An empty string array: no theme path is offered.
    if (g_strcmp0(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// `index` must be a model position; it becomes bus id index + 1. All of the item's properties are
// sent (null filter), and the removed list is always empty.
GVariant* dbusmenu_items_updated(const TrayModel& model, std::size_t index) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    const auto id = static_cast<gint32>(index + 1);
    g_variant_builder_add(&updated, "(i@a{sv})", id, item_properties(model, id, nullptr));
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    return g_variant_new("(a(ia{sv})a(ias))", &updated, &removed);
}

}  // namespace webshell::tray_detail
