// A stand-in for the desktop's tray host in tests: it owns org.kde.StatusNotifierWatcher on the test's session
// bus (over a connection of its own, served by a loop thread of its own), records the items that register, and
// lets the test talk to them as a host does: read properties and the dbusmenu layout, click, and watch the
// items' signals.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "support/glib_loop.hpp"
#include "support/session_bus.hpp"

namespace webshell::testing {

struct BusSignal {
    std::string path;
    std::string name;
    GVariant* parameters = nullptr;  // owned; released by the test with g_variant_unref
};

class StatusNotifierHost {
public:
    StatusNotifierHost() {
        loop_.run([this] {
            connection_ = connect_private_session();
            ASSERT_NE(connection_, nullptr);
            node_ = parse_introspection(kXml);
            static const GDBusInterfaceVTable vtable{&on_call, &on_property, nullptr, {}};
            registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                              node_->interfaces[0], &vtable, this, nullptr, nullptr);
            subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this,
                                                               nullptr);
            ASSERT_TRUE(request_name(connection_, "org.kde.StatusNotifierWatcher"));
        });
    }
    ~StatusNotifierHost() {
        loop_.run([this] {
            g_dbus_connection_signal_unsubscribe(connection_, subscription_);
            g_dbus_connection_unregister_object(connection_, registration_);
            // Closing the connection gives the name up, as a host that ends does.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
            g_dbus_node_info_unref(node_);
        });
        while (auto signal = signals.take(std::chrono::milliseconds(0))) g_variant_unref(signal->parameters);
    }

    // Service names of the items that registered, in order.
    Mailbox<std::string> registrations;
    // Signals from /StatusNotifierItem and /MenuBar.
    Mailbox<BusSignal> signals;

    // A method call on the item, as the host makes it; null with a failure recorded when it fails.
    GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* reply_type, std::string* error_text = nullptr) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), path, interface, method, parameters,
                                                      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) {
            if (error_text != nullptr) {
                *error_text = error->message;
            } else {
                ADD_FAILURE() << method << ": " << error->message;
            }
            g_clear_error(&error);
        }
        return reply;
    }

    // A property of the item (the value itself, not boxed).
    GVariant* item_property(const std::string& service, const char* name) {
        GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        if (reply == nullptr) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    // The next signal with this name, skipping others; null after the timeout.
    GVariant* next_signal(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                      std::chrono::steady_clock::now());
            auto signal = signals.take(std::max(left, std::chrono::milliseconds(0)));
            if (!signal) return nullptr;
            if (signal->name == name) return signal->parameters;
            g_variant_unref(signal->parameters);
        }
    }

private:
    static constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg type="s" name="service" direction="in"/>
    </method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        const std::string name = service;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        static_cast<StatusNotifierHost*>(data)->registrations.post(name);
    }
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer) {
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_boolean(TRUE);
    }
    static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name,
                          GVariant* parameters, gpointer data) {
        if (g_strcmp0(path, "/StatusNotifierItem") != 0 && g_strcmp0(path, "/MenuBar") != 0) return;
        static_cast<StatusNotifierHost*>(data)->signals.post({path, name, g_variant_ref(parameters)});
    }

    GlibLoopThread loop_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    guint subscription_ = 0;
};

}  // namespace webshell::testing
