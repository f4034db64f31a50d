// The tray menu as a com.canonical.dbusmenu object: introspection data and the answers to its calls.
// Item ids on the bus: 0 is the root, menu item i is i + 1. The layout never changes shape, so its revision
// stays 1; edits of items are announced with ItemsPropertiesUpdated.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tray/tray_model.hpp"

namespace webshell::tray_detail {

inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

const char* dbusmenu_introspection();

// The label property: the text with every "_" doubled, since the host reads "_" as a mnemonic mark.
std::string dbusmenu_label(std::string_view text);

// The model index of a bus item id (none for the root and unknown ids).
std::optional<std::size_t> dbusmenu_index(const TrayModel& model, gint32 id);

// Answers to the methods; each returns the reply tuple, or null with `error` set for an unknown item.
// `names` filters the properties (null or empty: all).
GVariant* dbusmenu_get_layout(const TrayModel& model, gint32 parent, gint32 depth, const gchar* const* names,
                              GError** error);
GVariant* dbusmenu_get_group_properties(const TrayModel& model, GVariant* ids, const gchar* const* names);
GVariant* dbusmenu_get_property(const TrayModel& model, gint32 id, const gchar* name, GError** error);

// The object's own properties (Version, TextDirection, Status, IconThemePath); null for unknown names.
GVariant* dbusmenu_object_property(const gchar* name);

// Parameters of ItemsPropertiesUpdated for one item.
GVariant* dbusmenu_items_updated(const TrayModel& model, std::size_t index);

}  // namespace webshell::tray_detail
