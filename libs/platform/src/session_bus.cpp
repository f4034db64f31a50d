#include "session_bus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <span>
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

// The outcome of a question: the answer, or none when it could not be had this time (no answer in time, the
// connection closing) and is worth asking again. A service or object that is not there answers "no".
using Outcome = std::optional<bool>;

Outcome failed(GError* error) {
    const bool transient = error != nullptr && error->domain == G_IO_ERROR;
    if (error != nullptr) g_error_free(error);
    return transient ? std::nullopt : Outcome(false);
}

Outcome call_bool(GDBusConnection* c, const char* name, const char* path, const char* interface, const char* method,
                  GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c, name, path, interface, method, args, G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<gint>(SessionBus::kCallTimeout.count()), nullptr, &error);
    if (reply == nullptr) return failed(error);
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    g_variant_unref(reply);
    return value != FALSE;
}

Outcome property_bool(GDBusConnection* c, const char* name, const char* path, const char* interface,
                      const char* property) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        c, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(SessionBus::kCallTimeout.count()),
        nullptr, &error);
    if (reply == nullptr) return failed(error);
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool result = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return result;
}

// A property of type "t"; none when it could not be had this time, 0 when the service does not have it.
std::optional<std::uint64_t> property_u64(GDBusConnection* c, const char* name, const char* path,
                                          const char* interface, const char* property) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        c, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(SessionBus::kCallTimeout.count()),
        nullptr, &error);
    if (reply == nullptr) {
        if (failed(error).has_value()) return std::uint64_t{0};  // a definite "no": not there
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const std::uint64_t result = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64) ? g_variant_get_uint64(value) : 0;
    g_variant_unref(value);
    g_variant_unref(reply);
    return result;
}

// The kept answer; asked again first when a signal has marked it stale since it was last asked.
template <class Ask>
bool kept(SessionBus::Kept& answer, Ask ask) {
    if (answer.stale.exchange(false)) {
        const Outcome outcome = ask();
        if (outcome) {
            answer.value.store(*outcome);
        } else {
            answer.stale.store(true);
        }
    }
    return answer.value.load();
}

// GNOME's session manager flag for "do not go idle".
constexpr guint32 kInhibitIdle = 8;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kSessionManager = "org.gnome.SessionManager";

// The signals that tell a kept answer has changed, as match rules for the bus.
constexpr std::array<const char*, 2> kSystemRules{
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',arg0='org.freedesktop.login1.Session'",
    "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'",
};
constexpr std::array<const char*, 4> kSessionRules{
    "type='signal',interface='org.freedesktop.ScreenSaver',member='ActiveChanged'",
    "type='signal',sender='org.gnome.SessionManager',interface='org.gnome.SessionManager'",
    "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.ScreenSaver'",
    "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.gnome.SessionManager'",
};

std::uint64_t now_monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

bool is(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// Runs on the connection's worker thread for every message; marks the answers that a signal changes.
GDBusMessage* on_message(GDBusConnection* /*connection*/, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (incoming == FALSE || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
    SessionBus::Answers& answers = **static_cast<std::shared_ptr<SessionBus::Answers>*>(data);
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* arg0 = g_dbus_message_get_arg0(message);
    if (is(member, "NameOwnerChanged")) {
        if (is(arg0, kLogind)) {
            answers.logind_locked.stale.store(true);
            answers.logind_idle.stale.store(true);
        }
        if (is(arg0, kScreenSaver)) {
            answers.saver_present.stale.store(true);
            answers.saver_active.stale.store(true);
        }
        if (is(arg0, kSessionManager)) answers.gnome_inhibited.stale.store(true);
    } else if (is(member, "PropertiesChanged")) {
        if (is(arg0, "org.freedesktop.login1.Session")) {
            answers.logind_locked.stale.store(true);
            answers.logind_idle.stale.store(true);
        }
    } else if (is(interface, kScreenSaver)) {
        answers.saver_active.stale.store(true);
    } else if (is(interface, kSessionManager)) {
        answers.gnome_inhibited.stale.store(true);
    }
    return message;
}

void free_answers(gpointer data) { delete static_cast<std::shared_ptr<SessionBus::Answers>*>(data); }

}  // namespace

SessionBus::~SessionBus() {
    drop(session_);
    drop(system_);
}

void SessionBus::drop(Bus& bus) {
    if (bus.connection != nullptr) {
        if (bus.filter != 0) g_dbus_connection_remove_filter(bus.connection, bus.filter);
        g_object_unref(bus.connection);
    }
    bus.connection = nullptr;
    bus.filter = 0;
    bus.answers.reset();
}

GDBusConnection* SessionBus::connect(Bus& bus, bool system, std::shared_ptr<Answers>& answers) {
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
        // Every answer starts stale; the rules go out before any question, and the bus handles one
        // connection's messages in order, so no change between a rule and a question is missed.
        bus.answers = std::make_shared<Answers>();
        bus.filter = g_dbus_connection_add_filter(bus.connection, &on_message,
                                                  new std::shared_ptr<Answers>(bus.answers), &free_answers);
        const auto rules = system ? std::span<const char* const>(kSystemRules) : std::span<const char* const>(kSessionRules);
        for (const char* rule : rules) {
            g_dbus_connection_call(bus.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        }
    }
    answers = bus.answers;
    // The caller gets its own reference, so the call itself runs without the lock.
    return static_cast<GDBusConnection*>(g_object_ref(bus.connection));
}

bool SessionBus::idle_inhibited() {
    std::shared_ptr<Answers> answers;
    GDBusConnection* c = nullptr;
    {
        std::lock_guard lock(mutex_);
        c = connect(session_, false, answers);
    }
    if (c == nullptr) return false;
    const bool inhibited =
        kept(answers->gnome_inhibited,
             [&] {
                 return call_bool(c, kSessionManager, "/org/gnome/SessionManager", kSessionManager, "IsInhibited",
                                  g_variant_new("(u)", kInhibitIdle));
             }) ||
        // The screen saver announces no change of its inhibitors: asked each time while it is on the bus.
        (kept(answers->saver_present,
              [&] {
                  return call_bool(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", kScreenSaver));
              }) &&
         call_bool(c, kScreenSaver, "/org/freedesktop/ScreenSaver", kScreenSaver, "HasInhibit", nullptr)
             .value_or(false));
    g_object_unref(c);
    return inhibited;
}

bool SessionBus::locked() {
    std::shared_ptr<Answers> system_answers;
    std::shared_ptr<Answers> session_answers;
    GDBusConnection* system = nullptr;
    GDBusConnection* session = nullptr;
    {
        std::lock_guard lock(mutex_);
        system = connect(system_, true, system_answers);
        session = connect(session_, false, session_answers);
    }
    bool result = false;
    if (system != nullptr) {
        result = kept(system_answers->logind_locked, [&] {
            return property_bool(system, kLogind, "/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session",
                                 "LockedHint");
        });
        g_object_unref(system);
    }
    if (session != nullptr) {
        result = result || kept(session_answers->saver_active, [&] {
                     return call_bool(session, kScreenSaver, "/org/freedesktop/ScreenSaver", kScreenSaver,
                                      "GetActive", nullptr);
                 });
        g_object_unref(session);
    }
    return result;
}

std::uint64_t SessionBus::logind_idle_seconds() {
    std::shared_ptr<Answers> answers;
    GDBusConnection* system = nullptr;
    {
        std::lock_guard lock(mutex_);
        system = connect(system_, true, answers);
    }
    if (system == nullptr) return 0;
    constexpr const char* kSession = "org.freedesktop.login1.Session";
    constexpr const char* kOurSession = "/org/freedesktop/login1/session/auto";
    KeptSince& idle = answers->logind_idle;
    if (idle.stale.exchange(false)) {
        const Outcome hint = property_bool(system, kLogind, kOurSession, kSession, "IdleHint");
        const auto since = hint && *hint ? property_u64(system, kLogind, kOurSession, kSession, "IdleSinceHintMonotonic")
                                         : std::optional<std::uint64_t>(0);
        if (!hint || !since) {
            idle.stale.store(true);  // asked again next time
        } else {
            // A hint without its time counts from now.
            idle.since_us.store(*hint ? std::max<std::uint64_t>(*since != 0 ? *since : now_monotonic_us(), 1) : 0);
        }
    }
    g_object_unref(system);
    const std::uint64_t since = idle.since_us.load();
    const std::uint64_t now = now_monotonic_us();
    return since == 0 || now <= since ? 0 : (now - since) / 1'000'000;
}

}  // namespace platform::detail
