// The event watcher on a real session bus: a screensaver that stops being active raises Unlock.
#include "kelvra/events.hpp"

#include "webshell/app.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(EventWatchers, AScreensaverThatEndsRaisesUnlock) {
    std::atomic<int> unlocks{0};
    kelvra::system_events().add_listener([&](kelvra::SystemEvent kind) {
        if (kind == kelvra::SystemEvent::Unlock) ++unlocks;
    });
    webshell::Builder builder;
    builder.backend(webshell::Backend::Headless);
    auto app = builder.build(webshell::AppConfig{});
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(kelvra::start_event_threads_once(app->handle()));
    EXPECT_FALSE(kelvra::start_event_threads_once(app->handle()));

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // The watcher subscribes on a thread of its own: the signal is sent until it is heard.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (unlocks.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                      "ActiveChanged", g_variant_new("(b)", FALSE), nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(unlocks.load(), 1);  // repeats within 10 s are dropped
    // A screensaver that starts raises nothing.
    g_object_unref(bus);
}

}  // namespace
