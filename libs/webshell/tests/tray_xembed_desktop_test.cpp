// The desktop tray without a StatusNotifierWatcher: the XEmbed icon, docked into a stand-in system tray or
// waiting for one, and its GTK menu, on the default main context driven by this thread as GTK's main loop would
// be. The icon needs no GTK; the menu brings it up.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/status_notifier_host.hpp"
#include "support/xembed_tray.hpp"
#include "webshell/tray.hpp"

namespace webshell {
namespace {

using namespace std::chrono_literals;

// Iterates the default main context until `done` holds or the time is up; a timer keeps it from sleeping
// through a change made by another thread.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

// The tray's menu: GTK keeps every menu in a popup window of its own.
GtkWidget* find_menu() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* menu = nullptr;
    for (GList* w = windows; w != nullptr && menu == nullptr; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child != nullptr && GTK_IS_MENU(child)) menu = child;
    }
    g_list_free(windows);
    return menu;
}

std::vector<GtkWidget*> items_of(GtkWidget* menu) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    std::vector<GtkWidget*> items;
    for (GList* c = children; c != nullptr; c = c->next) items.push_back(GTK_WIDGET(c->data));
    g_list_free(children);
    return items;
}

// A press and a release of `button` on the icon's window, as the X server reports them.
void click_window(std::uint32_t window, std::uint8_t button) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    for (const std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
        xcb_button_press_event_t event{};
        event.response_type = type;
        event.detail = button;
        event.event = window;
        event.root_x = 1100;
        event.root_y = 790;
        event.same_screen = 1;
        const std::uint32_t mask = type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE;
        xcb_send_event(c, 0, window, mask, reinterpret_cast<const char*>(&event));
    }
    xcb_flush(c);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// The pointer entering (or leaving) the icon's window.
void cross_window(std::uint32_t window, bool enter) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_enter_notify_event_t event{};
    event.response_type = enter ? XCB_ENTER_NOTIFY : XCB_LEAVE_NOTIFY;
    event.event = window;
    event.root_x = 1100;
    event.root_y = 12;
    event.same_screen_focus = 1;
    xcb_send_event(c, 0, window, enter ? XCB_EVENT_MASK_ENTER_WINDOW : XCB_EVENT_MASK_LEAVE_WINDOW,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// The shown tooltip's text: GTK keeps it in a popup window holding a label.
std::string shown_tooltip() {
    GList* windows = gtk_window_list_toplevels();
    std::string text;
    for (GList* w = windows; w != nullptr; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child != nullptr && GTK_IS_LABEL(child) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            text = gtk_label_get_text(GTK_LABEL(child));
    }
    g_list_free(windows);
    return text;
}

class XEmbedTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        const bool display = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        if (!display) GTEST_SKIP() << "no display";
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }

    void create() {
        TrayOptions options;
        options.id = "main";
        options.title = "Dayglass";
        options.tooltip = "Dayglass: 12 min";
        options.icon = TrayIconImage{.width = 1, .height = 1, .rgba = {200, 100, 0, 255}};
        options.menu = {TrayMenuItem::plain("kelvra:open", "Open Dayglass"), TrayMenuItem::separator(),
                        TrayMenuItem::check("pause", "Pause tracking", false),
                        TrayMenuItem::plain("later", "Not now", false), TrayMenuItem::plain("kelvra:quit", "Quit")};
        auto created = create_desktop_tray(
            options, {.on_menu = [this](const TrayMenuEvent& event) { chosen.push_back(event.id); },
                      .on_icon = [this](const TrayIconEvent& event) { clicks.push_back(event); }});
        ASSERT_TRUE(created.ok()) << created.error();
        tray = *created;
    }

    // Starts a system tray and waits until it holds the icon; gives the icon's window.
    std::uint32_t docked_icon(testing::XEmbedTrayOptions options = {}) {
        system_tray = testing::XEmbedTray::start(std::move(options));
        if (system_tray == nullptr) {
            ADD_FAILURE() << "no system tray";
            return 0;
        }
        EXPECT_TRUE(pump_until([&] { return tray->status().embedded; }));
        const auto docked = system_tray->docked();
        return docked.empty() ? 0 : docked[0];
    }

    void TearDown() override {
        tray.reset();
        pump_until([] { return false; }, 50ms);  // let the tray take itself down on the loop
        system_tray.reset();
    }

    std::vector<std::string> chosen;
    std::vector<TrayIconEvent> clicks;
    std::shared_ptr<Tray> tray;
    std::unique_ptr<testing::XEmbedTray> system_tray;
};

TEST_F(XEmbedTrayTest, WithoutAWatcherTheXEmbedIconStandsInUndocked) {
    create();
    ASSERT_TRUE(pump_until([&] { return tray->status().host == TrayHost::XEmbed; }));
    EXPECT_FALSE(tray->status().embedded);

    // Not docked, so no rectangle; asked from another thread, the loop answers.
    auto rect = std::async(std::launch::async, [&] { return tray->rect(); });
    ASSERT_TRUE(pump_until([&] { return rect.wait_for(0s) == std::future_status::ready; }));
    const auto answer = rect.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, std::nullopt);
}

TEST_F(XEmbedTrayTest, AWatcherThatAppearsTakesTheIconOverAndGivesItBack) {
    create();
    ASSERT_TRUE(pump_until([&] { return tray->status().host == TrayHost::XEmbed; }));
    {
        testing::StatusNotifierHost host;
        ASSERT_TRUE(pump_until([&] { return tray->status().host == TrayHost::StatusNotifier; }));
        EXPECT_TRUE(tray->status().embedded);
        EXPECT_TRUE(host.registrations.take());
    }
    ASSERT_TRUE(pump_until([&] { return tray->status().host == TrayHost::XEmbed; }));
    EXPECT_FALSE(tray->status().embedded);
}

TEST_F(XEmbedTrayTest, ASystemTrayDocksTheIconWhichReportsItsPlaceAndClicks) {
    create();
    ASSERT_TRUE(pump_until([&] { return tray->status().host == TrayHost::XEmbed; }));
    EXPECT_FALSE(tray->status().embedded);

    // A tray that starts after the icon: it announces itself and the icon docks.
    system_tray = testing::XEmbedTray::start();
    ASSERT_NE(system_tray, nullptr);
    ASSERT_TRUE(pump_until([&] { return tray->status().embedded; }));
    ASSERT_EQ(system_tray->docked().size(), 1U);
    const std::uint32_t icon = system_tray->docked()[0];

    auto rect = std::async(std::launch::async, [&] { return tray->rect(); });
    ASSERT_TRUE(pump_until([&] { return rect.wait_for(0s) == std::future_status::ready; }));
    const auto answer = rect.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->size, (PhysicalSize{24, 24}));
    EXPECT_GT((*answer)->position.x, 0);

    // Every press and release reaches the handler, with the pointer's place and the icon's rectangle.
    click_window(icon, 1);
    ASSERT_TRUE(pump_until([&] { return clicks.size() == 2; }));
    EXPECT_EQ(clicks[0].button, MouseButton::Left);
    EXPECT_EQ(clicks[0].state, MouseButtonState::Down);
    EXPECT_EQ(clicks[1].state, MouseButtonState::Up);
    EXPECT_EQ(clicks[1].position, (PhysicalPosition{1100, 790}));
    EXPECT_EQ(clicks[1].rect, *answer);

    // Hidden (a watcher took over, say): the window goes, and the tray lets it go.
    {
        testing::StatusNotifierHost host;
        ASSERT_TRUE(pump_until([&] { return tray->status().host == TrayHost::StatusNotifier; }));
    }
    ASSERT_TRUE(pump_until([&] { return tray->status().host == TrayHost::XEmbed && tray->status().embedded; }));
    EXPECT_EQ(system_tray->docked().size(), 2U);  // docked anew
}

// What the icon's window shows: its depth and size, and how many of its pixels are the icon's colour (orange,
// 200/100/0).
struct IconView {
    int depth = 0;
    int width = 0;
    int height = 0;
    int orange = 0;
};

IconView view_icon(std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    IconView view;
    if (geometry != nullptr) {
        view = {.depth = geometry->depth, .width = geometry->width, .height = geometry->height};
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width, geometry->height, ~0U),
            nullptr);
        if (image != nullptr) {
            const std::uint8_t* data = xcb_get_image_data(image);
            for (int i = 0; i + 3 < xcb_get_image_data_length(image); i += 4)
                view.orange += data[i + 2] == 200 && data[i + 1] == 100 && data[i] == 0 ? 1 : 0;  // B, G, R in memory
            std::free(image);
        }
        std::free(geometry);
    }
    xcb_disconnect(c);
    return view;
}

TEST_F(XEmbedTrayTest, TheIconIsDrawnOnTheTraysBackgroundOrInTheTraysArgbVisual) {
    for (const bool argb : {false, true}) {
        SCOPED_TRACE(argb ? "argb" : "tray background");
        create();
        const std::uint32_t icon = docked_icon({.argb = argb});
        ASSERT_NE(icon, 0U);
        EXPECT_TRUE(pump_until([&] { return view_icon(icon).orange > 0; }));
        EXPECT_EQ(view_icon(icon).depth, argb ? 32 : 24);
        TearDown();
    }
}

// Trays built on GtkSocket (trayer) make an icon as wide as its size hints ask, and a single pixel wide when it
// gives none; the icon asks for a square of the size the tray publishes, else of a usual icon size. The picture
// fills the height it is given, centred.
TEST_F(XEmbedTrayTest, ATrayThatSizesIconsByTheirHintsGivesTheIconASquareOfTheTraysIconSize) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> icon_size;
        int side;
    };
    for (const Case& c : {Case{"no icon size published", std::nullopt, 24}, Case{"icon size 20", 20, 20},
                          Case{"icon size 28", 28, 28}}) {
        SCOPED_TRACE(c.name);
        create();
        const std::uint32_t icon = docked_icon({.side = 30, .size_by_hints = true, .icon_size = c.icon_size});
        ASSERT_NE(icon, 0U);
        EXPECT_TRUE(pump_until([&] { return view_icon(icon).orange == c.side * c.side; }))
            << "orange pixels: " << view_icon(icon).orange;
        const IconView view = view_icon(icon);
        EXPECT_EQ(view.width, c.side);
        EXPECT_EQ(view.height, 30);
        TearDown();
    }
}

// A panel that changes its size gives its icons another one; the picture is drawn anew to fill it.
TEST_F(XEmbedTrayTest, AResizedIconIsDrawnAnewAtItsNewSize) {
    for (const bool argb : {false, true}) {
        SCOPED_TRACE(argb ? "argb" : "tray background");
        create();
        const std::uint32_t icon = docked_icon({.side = 48, .argb = argb});  // a panel that holds every size below
        ASSERT_NE(icon, 0U);
        ASSERT_TRUE(pump_until([&] { return view_icon(icon).orange == 48 * 48; }));
        for (const int side : {20, 40}) {
            system_tray->resize(icon, static_cast<std::uint16_t>(side), static_cast<std::uint16_t>(side));
            EXPECT_TRUE(pump_until([&] {
                const IconView view = view_icon(icon);
                return view.width == side && view.orange == side * side;
            })) << "at " << side << " px, orange pixels: " << view_icon(icon).orange;
        }
        TearDown();
    }
}

// The last two start GTK in this process, which the icon itself never does.
TEST_F(XEmbedTrayTest, ARightClickOpensTheGtkMenuWhichMirrorsTheModelAndReportsChoices) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    create();
    const std::uint32_t icon = docked_icon();
    ASSERT_NE(icon, 0U);
    EXPECT_EQ(find_menu(), nullptr);  // made when first needed
    click_window(icon, 3);
    ASSERT_TRUE(pump_until([&] { return find_menu() != nullptr; }));
    GtkWidget* menu = find_menu();
    ASSERT_NE(menu, nullptr);
    auto items = items_of(menu);
    ASSERT_EQ(items.size(), 5U);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Open Dayglass");
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[1]));
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[2]));
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[2])));
    EXPECT_FALSE(gtk_widget_get_sensitive(items[3]));

    // Edits from another thread reach the widgets, and a mark set by the program is no choice of the user's.
    std::thread([&] {
        EXPECT_TRUE(tray->set_checked("pause", true).ok());
        EXPECT_TRUE(tray->set_text("kelvra:quit", "Beenden").ok());
    }).join();
    ASSERT_TRUE(pump_until([&] { return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[2])) != FALSE; }));
    ASSERT_TRUE(pump_until([&] { return g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(items[4])), "Beenden") == 0; }));
    EXPECT_TRUE(chosen.empty());

    // The user's choices: a plain item, and a check item that toggles its mark in the model too.
    gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
    gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));
    EXPECT_EQ(chosen, (std::vector<std::string>{"kelvra:open", "pause"}));
    EXPECT_FALSE(tray->menu()[2].checked);
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[2])));
}

TEST_F(XEmbedTrayTest, ThePointerRestingOnTheIconShowsTheTooltipWhichFollowsItsText) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    create();
    const std::uint32_t icon = docked_icon();
    ASSERT_NE(icon, 0U);

    cross_window(icon, true);
    ASSERT_TRUE(pump_until([&] { return shown_tooltip() == "Dayglass: 12 min"; }));
    std::thread([&] { EXPECT_TRUE(tray->set_tooltip("Dayglass: 13 min").ok()); }).join();
    ASSERT_TRUE(pump_until([&] { return shown_tooltip() == "Dayglass: 13 min"; }));

    cross_window(icon, false);
    ASSERT_TRUE(pump_until([&] { return shown_tooltip().empty(); }));
}

}  // namespace
}  // namespace webshell
