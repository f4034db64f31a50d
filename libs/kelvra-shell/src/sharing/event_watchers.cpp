// The three watcher threads of the system events in their Linux forms: logind's PrepareForSleep(false) and
// the session's Unlock signal plus the screensaver's ActiveChanged(false) over D-Bus ("kelvra-events"), a
// netlink route socket subscribed to IPv4 address changes ("kelvra-net"), and the wall-clock gap check
// ("kelvra-clock-gap"). None of them writes to app.log.
#include "kelvra/events.hpp"

#include "named_thread.hpp"

#include <gio/gio.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

namespace kelvra {

namespace {

using namespace std::chrono_literals;

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer) {
    gboolean starting = TRUE;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &starting);
    if (!starting) dispatch_system_event(SystemEvent::Resume);
}

void on_session_unlock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {
    dispatch_system_event(SystemEvent::Unlock);
}

void on_screensaver_active(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer) {
    gboolean active = TRUE;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &active);
    if (!active) dispatch_system_event(SystemEvent::Unlock);
}

// The object path of this process's login session; none outside a session.
gchar* own_session_path(GDBusConnection* system_bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        system_bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "GetSession", g_variant_new("(s)", "auto"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply == nullptr) return nullptr;
    gchar* path = nullptr;
    g_variant_get(reply, "(o)", &path);
    g_variant_unref(reply);
    return path;
}

// Thread "kelvra-events": listens on both buses until neither can be reached.
void run_event_listener() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    GDBusConnection* session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (system_bus != nullptr) {
        g_dbus_connection_signal_subscribe(system_bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                           "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, nullptr, nullptr);
        if (gchar* session = own_session_path(system_bus)) {
            g_dbus_connection_signal_subscribe(system_bus, "org.freedesktop.login1", "org.freedesktop.login1.Session",
                                               "Unlock", session, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                               on_session_unlock, nullptr, nullptr);
            g_free(session);
        }
    }
    if (session_bus != nullptr) {
        // Every screensaver service (freedesktop, GNOME, Cinnamon, MATE...) sends ActiveChanged(b).
        g_dbus_connection_signal_subscribe(session_bus, nullptr, nullptr, "ActiveChanged", nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_screensaver_active, nullptr, nullptr);
    }
    if (system_bus != nullptr || session_bus != nullptr) {
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
    }
    if (system_bus != nullptr) g_object_unref(system_bus);
    if (session_bus != nullptr) g_object_unref(session_bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

int open_route_socket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for the next change of the IPv4 address table. A lost message (buffer overrun) counts as a change.
bool wait_for_address_change(int fd) {
    std::array<char, 8192> buffer{};
    while (true) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == ENOBUFS;
        if (got == 0) return false;
        std::size_t length = static_cast<std::size_t>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == RTM_NEWADDR || header->nlmsg_type == RTM_DELADDR) return true;
        }
    }
}

// Drops the messages that queued up meanwhile: they belong to the change being reported.
void drain(int fd) {
    std::array<char, 8192> buffer{};
    while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
}

// Thread "kelvra-net".
[[noreturn]] void watch_network() {
    int fd = -1;
    while (true) {
        if (fd < 0) fd = open_route_socket();
        if (fd >= 0 && wait_for_address_change(fd)) {
            std::this_thread::sleep_for(5s);
            drain(fd);
            dispatch_system_event(SystemEvent::NetworkChange);
            continue;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(60s);
    }
}

std::int64_t wall_clock_units() {
    return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Thread "kelvra-clock-gap".
[[noreturn]] void watch_clock_gap() {
    std::int64_t previous = wall_clock_units();
    while (true) {
        std::this_thread::sleep_for(20s);
        const std::int64_t now = wall_clock_units();
        if (is_clock_gap(previous, now)) dispatch_system_event(SystemEvent::Resume);
        previous = now;
    }
}

std::atomic<bool> event_threads_started{false};

}  // namespace

bool start_event_threads_once(const webshell::AppHandle&) {
    if (event_threads_started.exchange(true)) return false;
    (void)detail::start_detached_thread("kelvra-events", run_event_listener);
    (void)detail::start_detached_thread("kelvra-net", [] { watch_network(); });
    (void)detail::start_detached_thread("kelvra-clock-gap", [] { watch_clock_gap(); });
    return true;
}

}  // namespace kelvra
