#include "session_bus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace platform::detail {
namespace {

const char* env_value(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string unix_address(const std::string& path) {
    gchar* escaped = g_dbus_address_escape_value(path.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// Where the bus listens. Unlike GLib's own lookup this never starts a bus of its own when none is running.
std::string bus_address(bool system) {
    if (system) {
        if (const char* address = env_value("DBUS_SYSTEM_BUS_ADDRESS")) return address;
        const std::string path = "/run/dbus/system_bus_socket";
        return is_socket(path) ? unix_address(path) : std::string();
    }
    if (const char* address = env_value("DBUS_SESSION_BUS_ADDRESS")) return address;
    if (const char* runtime = env_value("XDG_RUNTIME_DIR")) {
        const std::string path = std::string(runtime) + "/bus";
        if (is_socket(path)) return unix_address(path);
    }
    return {};
}

// Calls a method whose reply is `reply_type`; none on any error (no such service, no answer in time).
GVariant* call(GDBusConnection* c, const char* name, const char* path, const char* interface, const char* method,
               GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        c, name, path, interface, method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<gint>(SessionBus::kCallTimeout.count()), nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return reply;
}

bool call_bool(GDBusConnection* c, const char* name, const char* path, const char* interface, const char* method,
               GVariant* args) {
    GVariant* reply = call(c, name, path, interface, method, args, "(b)");
    if (reply == nullptr) return false;
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    g_variant_unref(reply);
    return value != FALSE;
}

bool property_bool(GDBusConnection* c, const char* name, const char* path, const char* interface, const char* property) {
    GVariant* reply = call(c, name, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, property), "(v)");
    if (reply == nullptr) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool result = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return result;
}

// GNOME's session manager flag for "do not go idle".
constexpr guint32 kInhibitIdle = 8;

}  // namespace

SessionBus::~SessionBus() {
    drop(session_);
    drop(system_);
}

void SessionBus::drop(Bus& bus) {
    if (bus.connection != nullptr) g_object_unref(bus.connection);
    bus.connection = nullptr;
}

GDBusConnection* SessionBus::connect(Bus& bus, bool system) {
    if (bus.connection != nullptr && g_dbus_connection_is_closed(bus.connection)) drop(bus);
    if (bus.connection == nullptr) {
        const auto now = std::chrono::steady_clock::now();
        if (bus.last_attempt && now - *bus.last_attempt < kReconnectDelay) return nullptr;
        bus.last_attempt = now;
        const std::string address = bus_address(system);
        if (address.empty()) return nullptr;
        GError* error = nullptr;
        bus.connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error != nullptr) g_error_free(error);
        if (bus.connection == nullptr) return nullptr;
        g_dbus_connection_set_exit_on_close(bus.connection, FALSE);
    }
    // The caller gets its own reference, so the call itself runs without the lock.
    return static_cast<GDBusConnection*>(g_object_ref(bus.connection));
}

bool SessionBus::idle_inhibited() {
    GDBusConnection* c = nullptr;
    {
        std::lock_guard lock(mutex_);
        c = connect(session_, false);
    }
    if (c == nullptr) return false;
    const bool inhibited =
        call_bool(c, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
                  "IsInhibited", g_variant_new("(u)", kInhibitIdle)) ||
        call_bool(c, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                  "HasInhibit", nullptr);
    g_object_unref(c);
    return inhibited;
}

bool SessionBus::locked() {
    GDBusConnection* system = nullptr;
    GDBusConnection* session = nullptr;
    {
        std::lock_guard lock(mutex_);
        system = connect(system_, true);
        session = connect(session_, false);
    }
    bool result = false;
    if (system != nullptr) {
        result = property_bool(system, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                               "org.freedesktop.login1.Session", "LockedHint");
        g_object_unref(system);
    }
    if (session != nullptr) {
        result = result || call_bool(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                     "org.freedesktop.ScreenSaver", "GetActive", nullptr);
        g_object_unref(session);
    }
    return result;
}

}  // namespace platform::detail
