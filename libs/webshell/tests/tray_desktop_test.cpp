// The desktop tray as a StatusNotifierItem, driven by a stand-in tray host on the test's session bus. GTK is
// not initialised in this process, so no XEmbed icon stands in while no watcher is there.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/glib_loop.hpp"
#include "support/status_notifier_host.hpp"
#include "webshell/tray.hpp"

namespace webshell {
namespace {

using namespace std::chrono_literals;
using testing::GlibLoopThread;
using testing::Mailbox;
using testing::StatusNotifierHost;

// One entry of the menu layout, as a host reads it.
struct Entry {
    // The defaults match what a dbusmenu host assumes when a property is absent: type standard,
    // enabled, no toggle, toggle-state -1.
    gint32 id = 0;
    std::string type = "standard";
    std::string label = {};
    bool enabled = true;
    std::string toggle_type = {};
    int toggle_state = -1;
    // The defaulted equality compares all six fields, so EXPECT_EQ on a vector of entries checks
    // every property of every item.
    bool operator==(const Entry&) const = default;
};

// Lets gtest print mismatched entries in a readable form.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << "{" << e.id << " " << e.type << " '" << e.label << "' enabled=" << e.enabled << " "
               << e.toggle_type << "=" << e.toggle_state << "}";
}

// Starts from the defaults and overwrites only the keys present in the a{sv} dictionary, so an
// item that omits enabled reads as enabled; unknown keys are skipped. The key borrows from the
// dictionary through &s, while each boxed value is a new reference and is released.
Entry entry_of(gint32 id, GVariant* properties) {
    Entry entry{.id = id};
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        const std::string name = key;
        if (name == "type") entry.type = g_variant_get_string(value, nullptr);
        if (name == "label") entry.label = g_variant_get_string(value, nullptr);
        if (name == "enabled") entry.enabled = g_variant_get_boolean(value);
        if (name == "toggle-type") entry.toggle_type = g_variant_get_string(value, nullptr);
        if (name == "toggle-state") entry.toggle_state = g_variant_get_int32(value);
        g_variant_unref(value);
    }
    return entry;
}

// These helpers build expected entries in the form entry_of gives. check() stores the mark as
// toggle-state 1 or 0.
Entry plain(gint32 id, const char* label, bool enabled = true) {
    return {.id = id, .label = label, .enabled = enabled};
}
Entry check(gint32 id, const char* label, bool on) {
    return {.id = id, .label = label, .toggle_type = "checkmark", .toggle_state = on ? 1 : 0};
}
Entry separator(gint32 id) { return {.id = id, .type = "separator"}; }

class StatusNotifierTrayTest : public ::testing::Test {
protected:
    // SetUp runs after the fixture's members are built, so the host already owns the watcher name
    // when the tray is created.
    void SetUp() override { create_tray(); }

    void create_tray() {
        TrayOptions options;
        options.id = "main";
        options.title = "Dayglass";
        options.tooltip = "Dayglass: 12 min";
        options.icon_name = "dayglass";
        // The seven items receive ids 1 to 7 in this order, separators included. The tests rely on
        // this numbering.
        options.menu = {TrayMenuItem::plain("kelvra:open", "Open Dayglass"),
                        TrayMenuItem::separator(),
                        TrayMenuItem::check("pause", "Pause tracking", false),
                        TrayMenuItem::separator(),
                        TrayMenuItem::check("kelvra:autostart", "Start with_Windows", true),
                        TrayMenuItem::plain("later", "Not now", false),
                        TrayMenuItem::plain("kelvra:quit", "Quit")};
        // Both callbacks check that they run on the thread of the loop whose context is passed
        // last, then post the event to a mailbox that the test thread takes from.
        auto created = create_desktop_tray(
            options,
            {.on_menu =
                 [this](const TrayMenuEvent& event) {
                     EXPECT_EQ(std::this_thread::get_id(), loop.thread_id());
                     chosen.post(event.id);
                 },
             .on_icon =
                 [this](const TrayIconEvent& event) {
                     EXPECT_EQ(std::this_thread::get_id(), loop.thread_id());
                     clicks.post(event);
                 }},
            loop.context());
        ASSERT_TRUE(created.ok()) << created.error();
        tray = *created;
    }

    // Waits for the item to register and for the tray to hear that it did.
    std::string registered_item() {
        // Blocks until the host's method handler posts the registering service name.
        auto service = host->registrations.take();
        EXPECT_TRUE(service) << "the item did not register";
        wait_for_host(TrayHost::StatusNotifier);
        // An empty name makes later calls fail with a recorded failure rather than crash the test.
        return service.value_or("");
    }

    // The tray learns of its host asynchronously and says so only through status(): look again after each turn
    // of its loop, for a bounded time.
    void wait_for_host(TrayHost expected) {
        // Gives the tray up to five seconds to report the expected host before the final check
        // fails.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (tray->status().host != expected && std::chrono::steady_clock::now() < deadline) {
            loop.run([] {});
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(tray->status().host, expected);
    }

    // GetLayout from the root (parent 0), to every depth (-1), with an empty property list, which
    // in dbusmenu asks for all properties.
    std::vector<Entry> layout(const std::string& service) {
        GVariant* reply = host->call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                     "(u(ia{sv}av))");
        std::vector<Entry> entries;
        if (reply == nullptr) return entries;
        guint32 revision = 0;
        gint32 root = -1;
        GVariant* root_properties = nullptr;
        GVariantIter* children = nullptr;
        // The @ forms hand back new references, and the av child array becomes an iterator that
        // must be freed. The revision is read but not checked.
        g_variant_get(reply, "(u(i@a{sv}av))", &revision, &root, &root_properties, &children);
        EXPECT_EQ(root, 0);
        EXPECT_EQ(entry_of(0, root_properties).type, "standard");
        GVariant* child = nullptr;
        while (g_variant_iter_next(children, "v", &child)) {
            gint32 id = 0;
            GVariant* properties = nullptr;
            GVariantIter* grandchildren = nullptr;
            g_variant_get(child, "(i@a{sv}av)", &id, &properties, &grandchildren);
            // The menu is flat, so every top-level item must have no children.
            EXPECT_EQ(g_variant_iter_n_children(grandchildren), 0U);
            entries.push_back(entry_of(id, properties));
            g_variant_iter_free(grandchildren);
            g_variant_unref(properties);
            g_variant_unref(child);
        }
        g_variant_iter_free(children);
        g_variant_unref(root_properties);
        g_variant_unref(reply);
        return entries;
    }

    // Sends a dbusmenu clicked event with an int 0 payload and timestamp 0. With an error string
    // given, a failed call fills it instead of failing the test.
    void click_item(const std::string& service, gint32 id, std::string* error = nullptr) {
        GVariant* reply = host->call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), "()", error);
        if (reply != nullptr) g_variant_unref(reply);
    }

    void item_call(const std::string& service, const char* method, gint32 x, gint32 y) {
        GVariant* reply = host->call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                                     g_variant_new("(ii)", x, y), "()");
        if (reply != nullptr) g_variant_unref(reply);
    }

    // ToolTip is (icon name, pixmaps, title, description), so child 2 is the title.
    std::string tooltip_title(const std::string& service) {
        GVariant* tooltip = host->item_property(service, "ToolTip");
        if (tooltip == nullptr) return "";
        const gchar* title = nullptr;
        g_variant_get_child(tooltip, 2, "&s", &title);
        std::string text = title;
        g_variant_unref(tooltip);
        return text;
    }

    // Members are destroyed in reverse order: the tray first, then the mailboxes and the host, and
    // the loop that the tray's callbacks run on last.
    GlibLoopThread loop;
    // Optional, so a test can end the host with reset() and start it again with emplace().
    // in_place builds it with the fixture, before SetUp.
    std::optional<StatusNotifierHost> host{std::in_place};
    Mailbox<std::string> chosen;
    Mailbox<TrayIconEvent> clicks;
    std::shared_ptr<Tray> tray;
};

TEST_F(StatusNotifierTrayTest, RegistersWithTheWatcherAndServesItsMenu) {
    const std::string service = registered_item();
    // rfind with start position 0 only matches at the beginning, so this checks that the name has
    // the prefix.
    EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0U) << service;
    EXPECT_TRUE(tray->status().embedded);
    EXPECT_EQ(*tray->rect(), std::nullopt);  // a StatusNotifierItem host never tells where the icon is

    const std::vector<Entry> expected = {
        plain(1, "Open Dayglass"),           separator(2), check(3, "Pause tracking", false), separator(4),
        check(5, "Start with__Windows", true), plain(6, "Not now", false), plain(7, "Quit")};
    EXPECT_EQ(layout(service), expected);

    struct Property {
        const char* name;
        const char* text;
    };
    // Each of these string properties must be readable through org.freedesktop.DBus.Properties.Get
    // with exactly this value.
    for (const auto& [name, text] : {Property{"Id", "main"}, Property{"Title", "Dayglass"},
                                     Property{"Category", "ApplicationStatus"}, Property{"Status", "Active"},
                                     Property{"IconName", "dayglass"}, Property{"Menu", "/MenuBar"}}) {
        GVariant* value = host->item_property(service, name);
        ASSERT_NE(value, nullptr) << name;
        EXPECT_STREQ(g_variant_get_string(value, nullptr), text) << name;
        g_variant_unref(value);
    }
    EXPECT_EQ(tooltip_title(service), "Dayglass: 12 min");
    GVariant* is_menu = host->item_property(service, "ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(is_menu));  // a left click is an activation, not the menu
    g_variant_unref(is_menu);
}

TEST_F(StatusNotifierTrayTest, MenuClicksReachTheHandlerOnTheLoopThread) {
    const std::string service = registered_item();
    click_item(service, 1);
    EXPECT_EQ(chosen.take(), "kelvra:open");

    // A check item toggles its mark, announces it, then reports the choice.
    click_item(service, 3);
    EXPECT_EQ(chosen.take(), "pause");
    // Index 2 is the third item, which has dbusmenu id 3.
    EXPECT_TRUE(tray->menu()[2].checked);
    EXPECT_EQ(layout(service)[2], check(3, "Pause tracking", true));

    // Separators, disabled items and the root are not choices; unknown items are errors.
    click_item(service, 2);
    click_item(service, 6);
    click_item(service, 0);
    std::string error;
    // Id 99 is not in the menu, so the call fails, and the error text is captured instead of
    // recorded.
    click_item(service, 99, &error);
    EXPECT_NE(error.find("no menu item 99"), std::string::npos) << error;

    // A group of events: the unknown id comes back, the click is made.
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    g_variant_builder_add(&events, "(isvu)", 42, "clicked", g_variant_new_int32(0), 0U);
    g_variant_builder_add(&events, "(isvu)", 7, "hovered", g_variant_new_int32(0), 0U);
    g_variant_builder_add(&events, "(isvu)", 7, "clicked", g_variant_new_int32(0), 0U);
    GVariant* reply = host->call(service, "/MenuBar", "com.canonical.dbusmenu", "EventGroup",
                                 g_variant_new("(a(isvu))", &events), "(ai)");
    ASSERT_NE(reply, nullptr);
    GVariant* unknown = g_variant_get_child_value(reply, 0);
    ASSERT_EQ(g_variant_n_children(unknown), 1U);
    gint32 first = 0;
    g_variant_get_child(unknown, 0, "i", &first);
    EXPECT_EQ(first, 42);
    g_variant_unref(unknown);
    g_variant_unref(reply);

    // The next choice is the group's: nothing of the above reached the handler.
    EXPECT_EQ(chosen.take(), "kelvra:quit");
    EXPECT_TRUE(chosen.empty());
}

TEST_F(StatusNotifierTrayTest, ActivationsAreClicksAtTheHostsPosition) {
    const std::string service = registered_item();
    struct Case {
        const char* method;
        MouseButton button;
    };
    // Activate maps to the left button, SecondaryActivate to the middle button and ContextMenu to
    // the right button. Each arrives as a button release at the coordinates the host passed, with
    // no icon rectangle.
    for (const auto& [method, button] : {Case{"Activate", MouseButton::Left}, Case{"SecondaryActivate", MouseButton::Middle},
                                         Case{"ContextMenu", MouseButton::Right}}) {
        item_call(service, method, 1250, 790);
        auto click = clicks.take();
        ASSERT_TRUE(click) << method;
        EXPECT_EQ(click->kind, TrayIconEvent::Kind::Click) << method;
        EXPECT_EQ(click->button, button) << method;
        EXPECT_EQ(click->state, MouseButtonState::Up) << method;
        EXPECT_EQ(click->position, (PhysicalPosition{1250, 790})) << method;
        EXPECT_EQ(click->rect, std::nullopt) << method;
    }
    GVariant* scrolled = host->call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll",
                                    g_variant_new("(is)", 120, "vertical"), "()");
    ASSERT_NE(scrolled, nullptr);
    g_variant_unref(scrolled);
    // Gives the loop a turn, so a stray event from Scroll would already sit in the mailbox before
    // the emptiness check.
    loop.run([] {});
    EXPECT_TRUE(clicks.empty());
}

TEST_F(StatusNotifierTrayTest, EditsFromAnyThreadShowInTheLayoutAndAreAnnounced) {
    const std::string service = registered_item();

    // The edit is made from the test thread. next_signal skips other signals until the update
    // arrives; its first child lists the items whose properties changed.
    ASSERT_TRUE(tray->set_checked("pause", true).ok());
    GVariant* updated = host->next_signal("ItemsPropertiesUpdated");
    ASSERT_NE(updated, nullptr);
    GVariant* items = g_variant_get_child_value(updated, 0);
    ASSERT_EQ(g_variant_n_children(items), 1U);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(items, 0, "(i@a{sv})", &id, &properties);
    EXPECT_EQ(entry_of(id, properties), check(3, "Pause tracking", true));
    g_variant_unref(properties);
    g_variant_unref(items);
    g_variant_unref(updated);

    // Relabelling (underscores are doubled for the host) and disabling.
    ASSERT_TRUE(tray->set_text("kelvra:quit", "Beenden_jetzt").ok());
    ASSERT_TRUE(tray->set_enabled("kelvra:open", false).ok());
    // Two edits are made, so two updates must arrive before the layout is read.
    for (int i = 0; i < 2; ++i) {
        GVariant* signal = host->next_signal("ItemsPropertiesUpdated");
        ASSERT_NE(signal, nullptr);
        g_variant_unref(signal);
    }
    auto entries = layout(service);
    ASSERT_EQ(entries.size(), 7U);
    EXPECT_EQ(entries[6], plain(7, "Beenden__jetzt"));
    EXPECT_EQ(entries[0], plain(1, "Open Dayglass", false));

    // An edit that changes nothing announces nothing: the next signal is the tooltip's.
    ASSERT_TRUE(tray->set_checked("pause", true).ok());
    ASSERT_TRUE(tray->set_tooltip("Dayglass: 1 h 2 min (paused)").ok());
    auto next = host->signals.take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->name, "NewToolTip");
    g_variant_unref(next->parameters);
    EXPECT_EQ(tooltip_title(service), "Dayglass: 1 h 2 min (paused)");

    // The icon image goes out as ARGB in network byte order.
    ASSERT_TRUE(tray->set_icon({.width = 2, .height = 1, .rgba = {10, 20, 30, 255, 1, 2, 3, 128}}).ok());
    GVariant* new_icon = host->next_signal("NewIcon");
    ASSERT_NE(new_icon, nullptr);
    g_variant_unref(new_icon);
    GVariant* pixmaps = host->item_property(service, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1U);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 1);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + size), (std::vector<std::uint8_t>{255, 10, 20, 30, 128, 1, 2, 3}));
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);

    // Edits that do not fit the item are refused and change nothing.
    EXPECT_FALSE(tray->set_checked("kelvra:open", true).ok());
    EXPECT_FALSE(tray->set_text("nothing", "x").ok());
    EXPECT_EQ(layout(service), entries);
}

TEST_F(StatusNotifierTrayTest, RegistersAgainWithEveryWatcherThatAppears) {
    const std::string service = registered_item();
    // Destroying the host closes its connection, which gives up the watcher name. With no XEmbed
    // tray in this process, the icon is not embedded.
    host.reset();  // the tray host ends: the XEmbed icon stands in, with no system tray to dock into here
    wait_for_host(TrayHost::XEmbed);
    EXPECT_FALSE(tray->status().embedded);

    host.emplace();  // and starts again
    // The new watcher gets a registration under the same service name, and the menu still works
    // through it.
    EXPECT_EQ(registered_item(), service);
    click_item(service, 1);
    EXPECT_EQ(chosen.take(), "kelvra:open");
}

TEST_F(StatusNotifierTrayTest, ATrayMadeBeforeTheWatcherRegistersWhenItComes) {
    // The tray is released before the host, so the first item's name leaves the bus while no
    // watcher is present.
    tray.reset();
    host.reset();
    loop.run([] {});  // the first tray is gone from the bus
    create_tray();
    loop.run([] {});
    // With no watcher on the bus, the new tray reports no host until the watcher appears and it
    // registers.
    EXPECT_EQ(tray->status().host, TrayHost::None);
    host.emplace();
    const std::string service = registered_item();
    EXPECT_EQ(layout(service).size(), 7U);
}

}  // namespace
}  // namespace webshell
