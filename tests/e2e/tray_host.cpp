// A stand-in for the desktop's tray host: owns org.kde.StatusNotifierWatcher on the session bus, prints
// "watching" once it holds the name and "registered <service>" for every item that registers, one line each,
// and runs until SIGTERM or SIGINT. Items are read and clicked by the tests over the bus directly.
//
// With --xembed it is a system tray of the XEmbed kind instead (a panel without StatusNotifier): it prints
// "watching" once it holds the system tray selection and "docked <window id>" for every icon it docks; the tests
// click the icon's window with the pointer.
#include <gio/gio.h>
#include <glib-unix.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/xembed_tray.hpp"

namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg type="s" name="service" direction="in"/>
    </method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

GDBusNodeInfo* node = nullptr;

void say(const char* text, const char* value = nullptr) {
    if (value != nullptr) {
        std::printf("%s %s\n", text, value);
    } else {
        std::printf("%s\n", text);
    }
    std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item may name itself by its object path; the host then reaches it through the caller's bus name.
    say("registered", service[0] == '/' ? sender : service);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_boolean(TRUE);
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
    static const GDBusInterfaceVTable vtable{&on_call, &on_property, nullptr, {}};
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) { say("watching"); }

void on_name_lost(GDBusConnection*, const gchar*, gpointer loop) {
    say("name lost");
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

gboolean on_signal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

int run_xembed() {
    // The tray's thread and this one wait for the signal only here.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const auto tray = webshell::testing::XEmbedTray::start(
        {.on_dock = [](std::uint32_t window) { say("docked", std::to_string(window).c_str()); }});
    if (!tray) {
        std::fprintf(stderr, "tray_host: no display, or another system tray runs\n");
        return 1;
    }
    say("watching");
    int signal = 0;
    sigwait(&signals, &signal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--xembed") == 0) return run_xembed();
    node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, &on_signal, loop);
    g_unix_signal_add(SIGINT, &on_signal, loop);
    const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                       G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &on_bus, &on_name_acquired, &on_name_lost,
                                       loop, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(node);
    return 0;
}
