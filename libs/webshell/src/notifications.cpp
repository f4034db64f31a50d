/*
 * Shows a desktop notification by making one blocking Notify call on the freedesktop notifications
 * service over the session bus. A Notifier keeps its options, and show merges them with each
 * notification: it fills in the icon, the application name and an optional desktop-entry hint.
 * Every string is repaired to valid UTF-8 before it goes into the GVariant parameters. The result
 * is the id the server gives back, or an error text built from the GError.
 */
#include "webshell/notifications.hpp"

#include <gio/gio.h>

#include <climits>
#include <memory>
#include <utility>

namespace webshell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Takes ownership of the GError and frees it, so callers must not touch it afterwards. A null
// error yields the fallback text.
std::string error_text(GError* error, const char* fallback) {
    std::string text = error != nullptr ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

// D-Bus strings must be UTF-8; anything else is repaired rather than refused.
std::string valid_utf8(const std::string& text) {
    // Valid text is returned unchanged. Otherwise g_utf8_make_valid replaces each invalid
    // sequence, and the freshly allocated copy is freed once it has been copied into the
    // std::string.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    std::unique_ptr<char, decltype(&g_free)> fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())),
                                                  &g_free);
    return fixed.get();
}

}  // namespace

Notifier::Notifier(NotifierOptions options) : options_(std::move(options)) {}

base::Result<std::uint32_t> Notifier::show(const Notification& notification) const {
    const auto timeout_ms = options_.timeout.count();
    // The call timeout is clamped into int milliseconds. Zero or negative becomes 1 ms, so a
    // non-positive setting never selects GIO's default. For example 5000 stays 5000, and anything
    // above INT_MAX becomes INT_MAX.
    const int timeout = timeout_ms <= 0 ? 1 : timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);

    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error),
                                                                   &g_object_unref);
    if (!bus) return base::Error{"no session bus: " + error_text(error, "unknown error")};

    const std::string app_name = valid_utf8(options_.app_name);
    // A notification without its own icon falls back to the icon in the options, which may itself
    // be empty.
    const std::string icon = valid_utf8(notification.icon.empty() ? options_.icon : notification.icon);
    const std::string title = valid_utf8(notification.title);
    const std::string body = valid_utf8(notification.body);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!options_.desktop_entry.empty()) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(valid_utf8(options_.desktop_entry).c_str()));
    }
    // replaces_id 0 asks for a new notification, the null actions pointer gives an empty action
    // array, and expire_timeout -1 leaves the display time to the server. The floating parameters
    // GVariant is consumed by the call below.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0U, icon.c_str(), title.c_str(),
                                         body.c_str(), nullptr, &hints, -1);
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), kService, kPath, kInterface, "Notify", parameters,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout, nullptr,
                                                  &error);
    if (reply == nullptr) return base::Error{"notification not shown: " + error_text(error, "no answer")};
    guint32 id = 0;
    // The server's id is copied out before the reply is released.
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return std::uint32_t{id};
}

}  // namespace webshell
