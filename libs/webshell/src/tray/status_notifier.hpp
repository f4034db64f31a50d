// The tray icon as an org.kde.StatusNotifierItem object: introspection data, properties and the meaning of its
// methods.
#pragma once

#include <gio/gio.h>

#include <optional>

#include "tray/tray_model.hpp"

namespace webshell::tray_detail {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

const char* status_notifier_introspection();

// A property of the item; null for unknown names.
GVariant* status_notifier_property(const TrayModel& model, const gchar* name);

// The click a method call reports (Activate, SecondaryActivate, ContextMenu), or none for the others (Scroll).
std::optional<TrayIconEvent> status_notifier_click(const gchar* method, GVariant* parameters);

}  // namespace webshell::tray_detail
