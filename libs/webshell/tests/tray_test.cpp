/*
 * Tests the in-memory tray model and the option checks it shares with the desktop tray. The
 * fixture builds a MemoryTray on a GLib loop thread, with callbacks that post menu ids and icon
 * events into mailboxes; the tests then drive choose, click and the setters and read the model
 * back. A table of menus and icons that cannot be shown is fed to both MemoryTray::create and
 * create_desktop_tray. png_of encodes PNGs through gdk-pixbuf whose pixel bytes follow their
 * coordinates, so TrayIconImage::decode's output, including its scaling of large images, can be
 * checked byte for byte.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/glib_loop.hpp"
#include "webshell/tray.hpp"

namespace webshell {
namespace {

using testing::GlibLoopThread;
using testing::Mailbox;
using Kind = TrayMenuItem::Kind;

// The tests reach items by their place in this list: 0 open, 1 separator, 2 the unchecked "pause"
// check, 3 separator, 4 a checked check, 5 "later", built with false, 6 quit. "later" behaves as
// disabled: choosing it fails and set_enabled turns it on.
TrayOptions sample_options() {
    TrayOptions options;
    options.tooltip = "Dayglass";
    options.menu = {TrayMenuItem::plain("open", "Open Dayglass"), TrayMenuItem::separator(),
                    TrayMenuItem::check("pause", "Pause tracking", false), TrayMenuItem::separator(),
                    TrayMenuItem::check("autostart", "Start with Windows", true),
                    TrayMenuItem::plain("later", "Not now", false), TrayMenuItem::plain("quit", "Quit")};
    return options;
}

class MemoryTrayTest : public ::testing::Test {
protected:
    // Each callback first checks that it runs on the loop's thread, then posts into its mailbox so
    // the test thread can take the result.
    void SetUp() override {
        auto created = MemoryTray::create(
            sample_options(),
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
        // An ASSERT in SetUp only ends SetUp; gtest then skips the test body, so no body runs with
        // a null tray.
        ASSERT_TRUE(created.ok()) << created.error();
        tray = *created;
    }

    GlibLoopThread loop;
    Mailbox<std::string> chosen;
    Mailbox<TrayIconEvent> clicks;
    // Declared after the loop and the mailboxes, so C++ destroys it before the things its
    // callbacks use.
    std::shared_ptr<MemoryTray> tray;
};

TEST_F(MemoryTrayTest, ChoosingDeliversOnTheLoopAndTogglesCheckItems) {
    ASSERT_TRUE(tray->choose("pause").ok());
    // A zero timeout succeeds only if the id was already posted, so choose must have run the
    // callback on the loop and waited for it.
    EXPECT_EQ(chosen.take(std::chrono::milliseconds(0)), "pause");  // delivered before choose returned
    // Item 2 is "pause", built unchecked; choosing a check item flips its mark in the model.
    EXPECT_TRUE(tray->menu()[2].checked);
    ASSERT_TRUE(tray->choose("open").ok());
    EXPECT_EQ(chosen.take(), "open");

    // Refused in turn: "later" is disabled, "nothing" names no item, and "" is the id that
    // separators carry. None of them posts to the mailbox.
    for (const char* id : {"later", "nothing", ""}) {
        EXPECT_FALSE(tray->choose(id).ok()) << id;
    }
    EXPECT_TRUE(chosen.empty());
}

TEST_F(MemoryTrayTest, ClicksAreDeliveredAsRaised) {
    const TrayIconEvent left{.kind = TrayIconEvent::Kind::Click,
                             .button = MouseButton::Left,
                             .state = MouseButtonState::Up,
                             .position = {1200, 790},
                             .rect = Rect{{1190, 780}, {24, 24}}};
    // click hands the event to the icon callback unchanged, so every field read back equals the
    // one raised.
    ASSERT_TRUE(tray->click(left).ok());
    auto got = clicks.take(std::chrono::milliseconds(0));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->position, left.position);
    EXPECT_EQ(got->rect, left.rect);
    EXPECT_EQ(got->button, MouseButton::Left);
}

TEST_F(MemoryTrayTest, EditsChangeTheModelAndRefuseWhatDoesNotFit) {
    EXPECT_TRUE(tray->set_checked("pause", true).ok());
    EXPECT_TRUE(tray->set_text("quit", "Beenden").ok());
    EXPECT_TRUE(tray->set_enabled("later", true).ok());
    EXPECT_TRUE(tray->set_tooltip("Dayglass: 1 h 5 min").ok());
    EXPECT_TRUE(tray->set_icon_name("dayglass").ok());
    const auto menu = tray->menu();
    EXPECT_TRUE(menu[2].checked);
    EXPECT_EQ(menu[6].text, "Beenden");
    EXPECT_TRUE(menu[5].enabled);
    EXPECT_EQ(tray->tooltip(), "Dayglass: 1 h 5 min");
    EXPECT_EQ(tray->icon_name(), "dayglass");

    // Each refused edit leaves the model as it was; the check of item 0 afterwards shows the
    // refused set_checked did not mark "open".
    EXPECT_FALSE(tray->set_checked("open", true).ok());    // a plain item has no mark
    EXPECT_FALSE(tray->set_checked("missing", true).ok());
    EXPECT_FALSE(tray->set_text("", "x").ok());            // separators have no id
    // A 2 by 2 image needs 2 * 2 * 4 = 16 RGBA bytes; 15 is one short.
    EXPECT_FALSE(tray->set_icon({.width = 2, .height = 2, .rgba = std::vector<std::uint8_t>(15)}).ok());
    EXPECT_FALSE(tray->menu()[0].checked);

    // Texts that are not UTF-8 are repaired, since the bus and GTK need UTF-8.
    EXPECT_TRUE(tray->set_text("open", "Open \xff").ok());
    // The stray byte 0xFF is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(tray->menu()[0].text, "Open \xEF\xBF\xBD");
}

TEST_F(MemoryTrayTest, RectIsWhatTheTestSays) {
    // rect returns a result holding an optional; a memory tray has no rectangle until set_rect
    // gives it one.
    EXPECT_EQ(*tray->rect(), std::nullopt);
    tray->set_rect(Rect{{10, 20}, {30, 40}});
    EXPECT_EQ(*tray->rect(), (Rect{{10, 20}, {30, 40}}));
    EXPECT_EQ(tray->status().host, TrayHost::Memory);
}

TEST(TrayOptionsTest, MenusAndImagesThatCannotBeShownAreRefused) {
    struct Case {
        const char* why;
        std::vector<TrayMenuItem> menu;
        std::optional<TrayIconImage> icon;
    };
    const TrayIconImage pixel{.width = 1, .height = 1, .rgba = {1, 2, 3, 4}};
    // "pixels short" is a 2 by 1 image, which needs 8 bytes but has 4; "no size" is a default
    // image with zero width and height.
    const Case cases[] = {
        {"repeated id", {TrayMenuItem::plain("a", "A"), TrayMenuItem::check("a", "A", false)}, std::nullopt},
        {"empty id", {TrayMenuItem::plain("", "A")}, std::nullopt},
        {"separator with an id", {{.kind = Kind::Separator, .id = "s"}}, std::nullopt},
        {"pixels short", {}, TrayIconImage{.width = 2, .height = 1, .rgba = {1, 2, 3, 4}}},
        {"no size", {}, TrayIconImage{}},
    };
    for (const auto& c : cases) {
        TrayOptions options;
        options.menu = c.menu;
        options.icon = c.icon;
        EXPECT_FALSE(MemoryTray::create(options, {}).ok()) << c.why;
        EXPECT_FALSE(create_desktop_tray(options, {}).ok()) << c.why;
    }
    TrayOptions fine;
    // Consecutive separators and a 1 by 1 image with exactly 4 bytes are accepted.
    fine.menu = {TrayMenuItem::plain("a", "A"), TrayMenuItem::separator(), TrayMenuItem::separator()};
    fine.icon = pixel;
    EXPECT_TRUE(MemoryTray::create(fine, {}).ok());
}

std::vector<std::uint8_t> png_of(int width, int height, bool alpha) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // The row stride comes from the pixbuf, since rows may be padded; a pixel sits at y * stride +
    // x * channels.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guint8* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * channels;
            // Each channel holds its coordinate, cast to 8 bits so values past 255 wrap: red is x,
            // green is y, blue is 200, alpha is x + y.
            p[0] = static_cast<guint8>(x);
            p[1] = static_cast<guint8>(y);
            p[2] = 200;
            if (alpha) p[3] = static_cast<guint8>(x + y);
        }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::vector<std::uint8_t> png(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}

TEST(TrayIconImageTest, DecodesPngToStraightRgba) {
    auto image = TrayIconImage::decode(png_of(3, 2, true));
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->width, 3U);
    EXPECT_EQ(image->height, 2U);
    // Row-major RGBA, four bytes per pixel as png_of wrote them; for example the last pixel, x 2
    // and y 1, reads 2, 1, 200, 3. The colour bytes are not scaled by alpha.
    const std::vector<std::uint8_t> expected = {0, 0, 200, 0, 1, 0, 200, 1, 2, 0, 200, 2,
                                                0, 1, 200, 1, 1, 1, 200, 2, 2, 1, 200, 3};
    EXPECT_EQ(image->rgba, expected);

    auto opaque = TrayIconImage::decode(png_of(1, 1, false));
    ASSERT_TRUE(opaque.ok()) << opaque.error();
    // A PNG without an alpha channel decodes with alpha 255.
    EXPECT_EQ(opaque->rgba, (std::vector<std::uint8_t>{0, 0, 200, 255}));
}

TEST(TrayIconImageTest, LargeImagesAreScaledToFitAndGarbageIsRefused) {
    auto large = TrayIconImage::decode(png_of(600, 300, true));
    ASSERT_TRUE(large.ok()) << large.error();
    // 600 by 300 comes out as 256 by 128: the longer side is brought down to 256 and the 2 to 1
    // ratio is kept.
    EXPECT_EQ(large->width, 256U);
    EXPECT_EQ(large->height, 128U);
    // 256 * 128 * 4 = 131072 bytes.
    EXPECT_EQ(large->rgba.size(), 256U * 128U * 4U);

    const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_FALSE(TrayIconImage::decode(garbage).ok());
    EXPECT_FALSE(TrayIconImage::decode({}).ok());
}

}  // namespace
}  // namespace webshell
