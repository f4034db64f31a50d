// The desktop tray without a StatusNotifierWatcher: the XEmbed icon and its GTK menu, on the default main
// context driven by this thread as GTK's main loop would be. The private desktop has no system tray, so the
// icon exists but is never docked.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "support/status_notifier_host.hpp"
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

class XEmbedTrayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        gtk_available = gtk_init_check(nullptr, nullptr) != FALSE;
    }

    void SetUp() override {
        if (!gtk_available) GTEST_SKIP() << "no display";
        TrayOptions options;
        options.title = "Dayglass";
        options.tooltip = "Dayglass: 12 min";
        options.icon = TrayIconImage{.width = 1, .height = 1, .rgba = {200, 100, 0, 255}};
        options.menu = {TrayMenuItem::plain("kelvra:open", "Open Dayglass"), TrayMenuItem::separator(),
                        TrayMenuItem::check("pause", "Pause tracking", false),
                        TrayMenuItem::plain("later", "Not now", false), TrayMenuItem::plain("kelvra:quit", "Quit")};
        auto created = create_desktop_tray(
            options, {.on_menu = [this](const TrayMenuEvent& event) { chosen.push_back(event.id); }, .on_icon = {}});
        ASSERT_TRUE(created.ok()) << created.error();
        tray = *created;
    }

    void TearDown() override {
        tray.reset();
        pump_until([] { return false; }, 50ms);  // let the tray take itself down on the loop
    }

    static inline bool gtk_available = false;
    std::vector<std::string> chosen;
    std::shared_ptr<Tray> tray;
};

TEST_F(XEmbedTrayTest, WithoutAWatcherTheXEmbedIconStandsInUndocked) {
    ASSERT_TRUE(pump_until([&] { return tray->status().host == TrayHost::XEmbed; }));
    EXPECT_FALSE(tray->status().embedded);

    // Not docked, so no rectangle; asked from another thread, the loop answers.
    auto rect = std::async(std::launch::async, [&] { return tray->rect(); });
    ASSERT_TRUE(pump_until([&] { return rect.wait_for(0s) == std::future_status::ready; }));
    const auto answer = rect.get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, std::nullopt);
}

TEST_F(XEmbedTrayTest, TheGtkMenuMirrorsTheModelAndReportsChoices) {
    ASSERT_TRUE(pump_until([&] { return tray->status().host == TrayHost::XEmbed; }));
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

TEST_F(XEmbedTrayTest, AWatcherThatAppearsTakesTheIconOverAndGivesItBack) {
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

}  // namespace
}  // namespace webshell
