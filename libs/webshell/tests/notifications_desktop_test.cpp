/*
 * Tests the Notifier against a notification service implemented by the test itself on a private
 * session bus, driven from a GLib loop thread. NotificationService registers the Notify method
 * described by kXml, copies each call's arguments into a Mailbox, and then answers with id 42,
 * refuses with a Busy error, or holds the call unanswered, depending on its Mode. Each test
 * constructs the service first, so the well-known name is owned before Notifier::show sends its
 * call. The test then checks the returned id or error and, where there is one, the recorded call.
 */
#include "webshell/notifications.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/glib_loop.hpp"
#include "support/session_bus.hpp"

namespace webshell {
namespace {

using namespace std::chrono_literals;
using testing::GlibLoopThread;
using testing::Mailbox;

// Introspection data declaring only Notify, with its eight inputs and one id output; the input
// types must match the format string that on_call passes to g_variant_get.
constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
  </interface>
</node>)xml";

// One recorded Notify call: actions and hints keep only their counts, and desktop_entry holds the
// "desktop-entry" hint, which stays empty when the hint is absent.
struct Received {
    std::string app_name, icon, title, body;
    guint32 replaces = 0;
    gint32 expire = 0;
    gsize actions = 0, hints = 0;
    std::string desktop_entry;
};

// The session's notification service, played by the test: answers with an id, refuses, or never answers.
class NotificationService {
public:
    enum class Mode { Answer, Refuse, Silent };

    // Setup runs on the loop thread; a failed ASSERT inside the lambda returns only from the
    // lambda, so the failure is recorded and the remaining setup steps are skipped.
    explicit NotificationService(Mode mode) : mode_(mode) {
        loop_.run([this] {
            connection_ = testing::connect_private_session();
            ASSERT_NE(connection_, nullptr);
            node_ = testing::parse_introspection(kXml);
            // The vtable is static because the registration refers to it for as long as the object
            // stays registered; only the method-call handler is set.
            static const GDBusInterfaceVTable vtable{&NotificationService::on_call, nullptr, nullptr, {}};
            // `this` is passed as user data and cast back in on_call.
            registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                              node_->interfaces[0], &vtable, this, nullptr, nullptr);
            ASSERT_NE(registration_, 0U);
            // Owning the well-known name is what routes the notifier's Notify call to this object.
            ASSERT_TRUE(testing::request_name(connection_, "org.freedesktop.Notifications"));
        });
    }
    ~NotificationService() {
        loop_.run([this] {
            // In Silent mode an invocation is still held here; it is answered with an error before
            // the connection closes, so the held call is not left open.
            if (pending_ != nullptr) {
                g_dbus_method_invocation_return_dbus_error(pending_, "org.freedesktop.DBus.Error.Failed", "gone");
            }
            // Teardown undoes setup in reverse order: name, object registration, connection, then
            // node info.
            testing::release_name(connection_, "org.freedesktop.Notifications");
            g_dbus_connection_unregister_object(connection_, registration_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
            g_dbus_node_info_unref(node_);
        });
    }

    Mailbox<Received> received;

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationService*>(data);
        Received r;
        const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        // "&s" borrows the strings from parameters without copying them, so they are copied into r
        // right away; "@as" and "@a{sv}" return new references, which are released below.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &r.replaces, &icon, &title, &body, &actions,
                      &hints, &r.expire);
        r.app_name = app;
        r.icon = icon;
        r.title = title;
        r.body = body;
        r.actions = g_variant_n_children(actions);
        r.hints = g_variant_n_children(hints);
        const gchar* entry = nullptr;
        // The "&s" lookup also borrows, and the string is copied into desktop_entry.
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) r.desktop_entry = entry;
        g_variant_unref(actions);
        g_variant_unref(hints);
        // The call is posted before any answer is sent, so every Mode leaves a record for the test
        // to take.
        self->received.post(r);
        switch (self->mode_) {
            case Mode::Answer: g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42U)); break;
            case Mode::Refuse:
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Busy",
                                                           "too many notifications");
                break;
            // No reply is sent; the destructor answers the held invocation.
            case Mode::Silent: self->pending_ = invocation; break;
        }
    }

    Mode mode_;
    GlibLoopThread loop_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    GDBusMethodInvocation* pending_ = nullptr;
};

TEST(NotificationsTest, ShowsTitleBodyAppNameAndIcon) {
    NotificationService service(NotificationService::Mode::Answer);
    const Notifier notifier({.app_name = "Dayglass", .icon = "dayglass", .desktop_entry = "dayglass"});

    // On success, show returns the id the service answered with, 42 here.
    auto id = notifier.show({.title = "Dayglass is still running", .body = "Find it in the tray."});
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, 42U);
    auto got = service.received.take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->app_name, "Dayglass");
    EXPECT_EQ(got->icon, "dayglass");
    EXPECT_EQ(got->title, "Dayglass is still running");
    EXPECT_EQ(got->body, "Find it in the tray.");
    EXPECT_EQ(got->replaces, 0U);
    EXPECT_EQ(got->expire, -1);  // the service's default duration
    EXPECT_EQ(got->actions, 0U);
    // The only hint expected is desktop-entry, taken from the notifier's options.
    EXPECT_EQ(got->hints, 1U);
    EXPECT_EQ(got->desktop_entry, "dayglass");

    // The notification's own icon wins over the notifier's; broken UTF-8 is repaired, not refused.
    ASSERT_TRUE(notifier.show({.title = "T\xff", .body = "B", .icon = "/usr/share/icons/x.png"}).ok());
    got = service.received.take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->icon, "/usr/share/icons/x.png");
    // The invalid byte 0xff arrives as EF BF BD, the UTF-8 encoding of U+FFFD.
    EXPECT_EQ(got->title, "T\xEF\xBF\xBD");
}

TEST(NotificationsTest, RefusalIsAnError) {
    NotificationService service(NotificationService::Mode::Refuse);
    auto id = Notifier({.app_name = "Dayglass"}).show({.title = "t", .body = "b"});
    ASSERT_FALSE(id.ok());
    // The error text carries the message of the service's D-Bus error.
    EXPECT_NE(id.error().find("too many notifications"), std::string::npos) << id.error();
}

TEST(NotificationsTest, ServiceThatNeverAnswersIsAnErrorWithinTheTimeout) {
    NotificationService service(NotificationService::Mode::Silent);
    const auto started = std::chrono::steady_clock::now();
    // With a 300 ms timeout, show must give up on the silent service; the 3 s bound leaves wide
    // margin while still failing if the timeout were ignored.
    auto id = Notifier({.app_name = "Dayglass", .timeout = 300ms}).show({.title = "t", .body = "b"});
    EXPECT_FALSE(id.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace webshell
