// The session questions asked of logind, against a stand-in logind on a private bus of the test's own.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "../src/session_bus.hpp"
#include "support/waits.hpp"

namespace {

// Microseconds on CLOCK_MONOTONIC, the clock IdleSinceHintMonotonic is given in here. tv_nsec /
// 1000 truncates sub-microsecond parts.
std::uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// Declares three read-only properties. get_property gives real values for only two of them, and
// answers false for LockedHint and any other name.
constexpr const char* kIntrospection = R"(<node><interface name="org.freedesktop.login1.Session">
  <property name="IdleHint" type="b" access="read"/>
  <property name="IdleSinceHintMonotonic" type="t" access="read"/>
  <property name="LockedHint" type="b" access="read"/>
</interface></node>)";

// logind's session object as the session manager leaves it, served on its own thread.
class FakeLogind {
public:
    // Starts serve on its own thread and blocks until that thread has connected, registered the
    // session object and asked for logind's name. Otherwise it ends the test process after
    // kPatience, so no test runs against a bus without the fake.
    explicit FakeLogind(const std::string& address) {
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(mutex_);
        if (!ready_cv_.wait_for(lock, dayglass::testing::kPatience, [this] { return ready_; })) {
            dayglass::testing::end_test_process("the stand-in logind did not join the private bus within " +
                                                dayglass::testing::limit_text(dayglass::testing::kPatience));
        }
    }
    // Quitting the loop makes g_main_loop_run in serve return, after which serve frees its
    // objects. join waits for that. loop_ is set before ready_, so it is non-null once the
    // constructor has returned.
    ~FakeLogind() {
        g_main_loop_quit(loop_);
        thread_.join();
    }

    // Sets the hint and announces the change, as logind does.
    void set_idle(bool idle, std::uint64_t since_us) {
        {
            std::lock_guard lock(mutex_);
            idle_ = idle;
            since_us_ = since_us;
        }
        // The signal carries only IdleHint. A client needing the since time must read
        // IdleSinceHintMonotonic, and get_property already sees the new value because both fields
        // were stored under the mutex first.
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "IdleHint", g_variant_new_boolean(idle));
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1/session/auto",
                                      "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
                                      nullptr);
        // Flushing ensures the signal has left the connection before set_idle returns.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    // Runs on serve's thread, so the mutex guards idle_ and since_us_ against set_idle on the test
    // thread.
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer data) {
        auto& self = *static_cast<FakeLogind*>(data);
        std::lock_guard lock(self.mutex_);
        if (std::string(name) == "IdleHint") return g_variant_new_boolean(self.idle_);
        if (std::string(name) == "IdleSinceHintMonotonic") return g_variant_new_uint64(self.since_us_);
        return g_variant_new_boolean(FALSE);
    }

    // Making the new context the thread default routes the connection's callbacks and signal
    // dispatch to this thread's loop rather than the test thread.
    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        // MESSAGE_BUS_CONNECTION makes GIO register with the bus so the connection gets a unique
        // name before RequestName. Errors are not collected, so a failure shows up as the
        // constructor's timeout or as failed calls.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable{nullptr, &FakeLogind::get_property, nullptr, {}};
        g_dbus_connection_register_object(connection_, "/org/freedesktop/login1/session/auto", node->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        // Flags 0 request the well-known name without replacement or queueing options. The reply's
        // content is not checked, only released.
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        {
            std::lock_guard lock(mutex_);
            // ready_ is set under the mutex before notifying, so the waiting constructor cannot
            // miss the wake-up.
            ready_ = true;
        }
        ready_cv_.notify_all();
        // Blocks until the destructor quits the loop. The teardown after it runs on this thread,
        // in reverse order of creation.
        g_main_loop_run(loop_);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    bool idle_ = false;
    std::uint64_t since_us_ = 0;
};

// A private message bus, ended with the test.
class PrivateBus {
public:
    // dbus-daemon --fork prints its address and then its pid on stdout, one line each, and the
    // starter process exits once the daemon has forked. If pipe2 or the spawn fails, address stays
    // empty and the test's ASSERT stops it.
    PrivateBus() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 onto stdout gives a descriptor without close-on-exec, so the daemon can write even
        // though both pipe ends were made with O_CLOEXEC.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const char* argv[] = {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1", nullptr};
        pid_t starter = 0;
        const int spawned =
            posix_spawnp(&starter, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end so read_line sees end of file if the daemon exits without
        // printing.
        close(out[1]);
        if (spawned == 0) {
            const auto said = dayglass::testing::read_line(out[0], "the private bus's address");
            // If the address line failed, `number` carries that same error, so one EXPECT reports
            // the first failure.
            const auto number = said.ok() ? dayglass::testing::read_line(out[0], "the private bus's process id") : said;
            EXPECT_TRUE(number.ok()) << number.error();
            if (number.ok()) {
                address = *said;
                pid = std::atoi(number->c_str());
            }
            // The program started forks the bus and ends.
            const auto ended = dayglass::testing::wait_for_exit(starter, "dbus-daemon --fork");
            EXPECT_TRUE(ended.ok()) << ended.error();
        }
        close(out[0]);
    }
    ~PrivateBus() {
        // Only the forked daemon needs ending; the starter was already reaped by wait_for_exit.
        if (pid > 0) kill(pid, SIGTERM);
    }
    std::string address;
    int pid = 0;
};

template <class Probe>
bool eventually(Probe probe) {
    // Polls every 20 ms for up to 20 s, returning as soon as the probe holds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (probe()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(SessionBus, IdleTimeFollowsLogindsIdleHint) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    ASSERT_GT(bus.pid, 0);
    FakeLogind logind(bus.address);
    // The system bus address points at the private bus, where the fake holds logind's name, and
    // the session bus at a path that does not exist. Both are set only after the fake is ready.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus", 1);

    platform::detail::SessionBus session;
    // The fake starts with IdleHint false.
    EXPECT_EQ(session.logind_idle_seconds(), 0U);
    // Idle since 90 s ago. The upper bound of 150 s leaves 60 s for slow machines between this
    // line and the checks.
    logind.set_idle(true, monotonic_us() - 90'000'000);
    EXPECT_TRUE(eventually([&] { return session.logind_idle_seconds() >= 90; }));
    EXPECT_LT(session.logind_idle_seconds(), 90U + 60U);
    logind.set_idle(false, 0);
    EXPECT_TRUE(eventually([&] { return session.logind_idle_seconds() == 0; }));
}

}  // namespace
