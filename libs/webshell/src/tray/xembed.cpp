/*
 * Shows the tray icon as an XEmbed window docked into an X11 system tray, over its own xcb
 * connection whose socket is watched by a GLib fd source on the given context. State holds
 * everything. dock finds the tray's selection owner and creates the icon window, using a 32-bit
 * visual when the tray names one and a parent-relative background otherwise, then sends the dock
 * request. handle follows the events: it re-docks when a tray is announced, tracks embedding
 * through reparenting, redraws on map, expose and resize, runs the hover timer and reports clicks.
 * draw scales the icon with fit_image and either puts its premultiplied pixels directly or blends
 * them over the background read back.
 */
#include "tray/xembed.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace webshell::tray_detail {

namespace {

// Opcode 0 of a _NET_SYSTEM_TRAY_OPCODE message asks the tray to dock a window.
constexpr std::uint32_t kSystemTrayRequestDock = 0;
constexpr std::uint32_t kXEmbedVersion = 0;
// The _XEMBED_INFO flag bit that asks the embedder to map the window.
constexpr std::uint32_t kXEmbedMapped = 1;
constexpr std::uint16_t kUsualSide = 24;     // the icon's side when the tray names no icon size
constexpr std::uint32_t kLargestSide = 512;  // a larger _NET_SYSTEM_TRAY_ICON_SIZE is no icon size
constexpr guint kHoverMs = 500;              // the pointer's rest on the icon before its tooltip shows
// Put-image requests stay below the smallest maximum request size a server may have (256 KiB).
constexpr std::size_t kMaxImageRequestBytes = 200 * 1024;

// xcb replies are allocated with malloc and must be released with free.
template <class T>
struct FreeReply {
    void operator()(T* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// An image scaled into a w x h box (aspect kept, centred) by averaging the source pixels each target pixel
// covers; premultiplied, one 0xAARRGGBB word per pixel, transparent around the picture.
std::vector<std::uint32_t> fit_image(const TrayIconImage& image, std::uint32_t w, std::uint32_t h) {
    // Every word starts at zero, which is fully transparent. An empty source or an empty box is
    // answered with this all-transparent buffer.
    std::vector<std::uint32_t> out(static_cast<std::size_t>(w) * h, 0);
    if (image.width == 0 || image.height == 0 || w == 0 || h == 0) return out;
    // The smaller ratio makes the whole picture fit. A 48 x 24 image in a 24 x 24 box gets scale
    // 0.5, so 24 x 12, placed at ox 0 and oy 6.
    const double scale = std::min(static_cast<double>(w) / image.width, static_cast<double>(h) / image.height);
    const auto tw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(image.width * scale));
    const auto th = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(image.height * scale));
    const std::uint32_t ox = (w - std::min(w, tw)) / 2;
    const std::uint32_t oy = (h - std::min(h, th)) / 2;
    for (std::uint32_t y = 0; y < th && oy + y < h; ++y) {
        // Target row y averages source rows [sy0, sy1), and the max keeps at least one row when
        // enlarging. With 48 source rows and th 24, y 3 covers rows 6 and 7. With 16 source rows
        // and th 24, y 1 covers row 0 only.
        const std::uint32_t sy0 = y * image.height / th;
        const std::uint32_t sy1 = std::max(sy0 + 1, (y + 1) * image.height / th);
        for (std::uint32_t x = 0; x < tw && ox + x < w; ++x) {
            const std::uint32_t sx0 = x * image.width / tw;
            const std::uint32_t sx1 = std::max(sx0 + 1, (x + 1) * image.width / tw);
            std::uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
            for (std::uint32_t sy = sy0; sy < sy1; ++sy) {
                for (std::uint32_t sx = sx0; sx < sx1; ++sx) {
                    const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(sy) * image.width + sx) * 4];
                    // Each colour is weighted by its alpha, so the sums are already premultiplied.
                    r += std::uint64_t{p[0]} * p[3];
                    g += std::uint64_t{p[1]} * p[3];
                    b += std::uint64_t{p[2]} * p[3];
                    a += p[3];
                    ++n;
                }
            }
            // Dividing by 255 n gives the average of colour times alpha over 255. A single red
            // pixel of 255 with alpha 128 gives 255 * 128 / 255 = 128.
            const auto channel = [n](std::uint64_t sum) { return static_cast<std::uint32_t>(sum / (255 * n)); };
            // Alpha is a plain average, so a box half transparent and half opaque gives about 127.
            const auto alpha = static_cast<std::uint32_t>(a / n);
            out[static_cast<std::size_t>(oy + y) * w + ox + x] =
                (alpha << 24) | (channel(r) << 16) | (channel(g) << 8) | channel(b);
        }
    }
    return out;
}

// `over` (premultiplied ARGB) blended onto an opaque background pixel (xRGB).
std::uint32_t blend(std::uint32_t over, std::uint32_t under) {
    // keep is how much of the background shows through. The loop covers blue, green and red at
    // shifts 0, 8 and 16, and leaves the top byte zero. Alpha 0 gives keep 255 and the background
    // unchanged, while alpha 255 gives keep 0 and the icon's colour. The min guards against
    // rounding past 255.
    const std::uint32_t keep = 255 - (over >> 24);
    std::uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const std::uint32_t top = (over >> shift) & 0xff;
        const std::uint32_t bottom = (under >> shift) & 0xff;
        out |= std::min<std::uint32_t>(255, top + (bottom * keep + 127) / 255) << shift;
    }
    return out;
}

}  // namespace

// All the icon's state and logic. Its sources hold a pointer to it, so it must stay in place for
// as long as they are attached.
struct XEmbedIcon::State {
    GMainContext* context = nullptr;
    std::function<void(const TrayIconEvent&)> on_click;
    std::function<void(bool)> on_embedded;
    std::function<void(std::optional<PhysicalPosition>)> on_hover;
    std::string id;
    std::string title;
    std::optional<TrayIconImage> icon;

    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    GSource* source = nullptr;
    // The idle source that drains queued events; set only while one is pending.
    GSource* drain = nullptr;
    GSource* hover = nullptr;  // the pointer rests on the icon: the tooltip shows when this fires
    // The pointer's root position, reported with the tooltip when the hover timer fires.
    PhysicalPosition pointer;
    bool hovering = false;
    // Interned once in the constructor. Any that could not be interned stay XCB_NONE.
    xcb_atom_t selection = XCB_NONE, opcode = XCB_NONE, tray_visual = XCB_NONE, tray_icon_size = XCB_NONE,
               xembed_info = XCB_NONE, manager = XCB_NONE;

    bool visible = false;
    bool embedded = false;
    xcb_window_t tray = XCB_NONE;    // the system tray's selection owner we docked with
    xcb_window_t window = XCB_NONE;  // the icon's window while shown
    xcb_colormap_t colormap = XCB_NONE;
    xcb_gcontext_t gc = XCB_NONE;
    // 32 with the tray's ARGB visual, otherwise the root depth. draw and put choose their path by
    // it.
    std::uint8_t depth = 0;
    // The window's current size, taken from the tray's icon size at docking and then from
    // ConfigureNotify.
    std::uint16_t width = kUsualSide;
    std::uint16_t height = kUsualSide;

    // False once the connection is missing or broken; most steps return early then.
    bool ok() const { return connection != nullptr && xcb_connection_has_error(connection) == 0; }

    // Blocks for the server's reply. only_if_exists 0 creates the atom when it does not exist yet.
    xcb_atom_t atom(const std::string& name) const {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    // on_embedded fires only on a real change, so repeated reparent notices report once.
    void set_embedded(bool now) {
        if (now == embedded) return;
        embedded = now;
        if (on_embedded) on_embedded(now);
    }

    // The visual the tray asks its icons to use (a 32-bit one lets them be transparent), when it names one.
    std::optional<std::pair<xcb_visualid_t, std::uint8_t>> tray_argb_visual() const {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, tray, tray_visual, XCB_ATOM_VISUALID, 0, 1), nullptr));
        // A visual id is one 32-bit word; a shorter or missing property means the tray names none.
        if (!reply || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
        xcb_visualid_t id = 0;
        std::memcpy(&id, xcb_get_property_value(reply.get()), sizeof id);
        // The named id is taken only if it is a 32-bit TrueColor visual of this screen.
        for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
            if (depths.data->depth != 32) continue;
            for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == id && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return std::pair{id, 32};
            }
        }
        return std::nullopt;
    }

    // The side the tray would like its icons to have, when it says.
    std::optional<std::uint16_t> tray_icon_side() const {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, tray, tray_icon_size, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
        std::uint32_t side = 0;
        std::memcpy(&side, xcb_get_property_value(reply.get()), sizeof side);
        // 0 or anything above 512 counts as unset, and the caller then uses 24.
        if (side == 0 || side > kLargestSide) return std::nullopt;
        return static_cast<std::uint16_t>(side);
    }

    // The minimum and base size of a square icon. Trays that size an icon by its hints (those built on
    // GtkSocket, such as trayer) would otherwise make it a single pixel wide; the icon is drawn to whatever size
    // the tray gives it all the same.
    void set_size_hints(std::uint16_t side) const {
        // The WM_SIZE_HINTS flag bits for the minimum size and the base size.
        constexpr std::uint32_t kMinSize = 1U << 4;
        constexpr std::uint32_t kBaseSize = 1U << 8;
        // flags, x, y, width, height, minimum (5, 6), maximum, increments, aspects, base (15, 16), gravity
        std::array<std::uint32_t, 18> hints{};
        hints[0] = kMinSize | kBaseSize;
        hints[5] = hints[6] = side;
        hints[15] = hints[16] = side;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, hints.size(), hints.data());
    }

    // A no-op unless the connection works, the icon is meant to be visible and no window exists
    // yet.
    void dock() {
        if (!ok() || !visible || window != XCB_NONE) return;
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
        tray = owner ? owner->owner : XCB_NONE;
        if (tray == XCB_NONE) return;  // docked when a tray announces itself
        const std::uint32_t tray_events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Listening for structure events on the tray brings its DestroyNotify, which handle uses
        // to undock.
        xcb_change_window_attributes(connection, tray, XCB_CW_EVENT_MASK, &tray_events);

        const std::uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                     XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
        // For example, a tray that gives no size or 0 leaves the icon at 24 x 24.
        width = height = tray_icon_side().value_or(kUsualSide);
        window = xcb_generate_id(connection);
        if (const auto argb = tray_argb_visual()) {
            depth = argb->second;
            // A window whose visual differs from its parent's needs its own colormap and border
            // pixel, or X refuses to create it.
            colormap = xcb_generate_id(connection);
            xcb_create_colormap(connection, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, argb->first);
            // A back pixel of 0 is fully transparent in a 32-bit ARGB visual.
            const std::array<std::uint32_t, 4> values{0, 0, events, colormap};  // back pixel, border pixel
            xcb_create_window(connection, depth, window, screen->root, 0, 0, width, height, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, argb->first,
                              XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                              values.data());
        } else {
            // The tray's own background shows through; the icon is blended onto it when drawn.
            depth = screen->root_depth;
            const std::array<std::uint32_t, 2> values{XCB_BACK_PIXMAP_PARENT_RELATIVE, events};
            xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                              XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values.data());
        }
        gc = xcb_generate_id(connection);
        // The graphics context used by put_image in put.
        xcb_create_gc(connection, gc, window, 0, nullptr);
        set_size_hints(width);

        // Version 0 with the mapped flag asks the tray to map the icon once it embeds it.
        const std::array<std::uint32_t, 2> info{kXEmbedVersion, kXEmbedMapped};
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, xembed_info, xembed_info, 32, info.size(),
                            info.data());
        // Named by its class only: a title would make the icon pass for the application's window.
        const std::string wm_class = id + '\0' + title + '\0';
        // For id "app" and title "App" the property holds "app\0App\0": the instance name, then
        // the class.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(wm_class.size()), wm_class.data());

        // A SYSTEM_TRAY_REQUEST_DOCK message carries the time, the opcode and the window to dock,
        // in that order.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = tray;
        message.type = opcode;
        message.data.data32[0] = XCB_CURRENT_TIME;
        message.data.data32[1] = kSystemTrayRequestDock;
        message.data.data32[2] = window;
        // With no event mask, the event goes to the client that created the tray window.
        xcb_send_event(connection, 0, tray, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_flush(connection);
    }

    // Server resources are freed only while the connection works, but the ids are cleared either
    // way. The embed and hover callbacks may fire here.
    void undock() {
        if (window != XCB_NONE && ok()) {
            xcb_free_gc(connection, gc);
            xcb_destroy_window(connection, window);
            if (colormap != XCB_NONE) xcb_free_colormap(connection, colormap);
            xcb_flush(connection);
        }
        window = colormap = gc = XCB_NONE;
        set_embedded(false);
        leave();
    }

    void enter(PhysicalPosition at) {
        pointer = at;
        // One timer per entry. Moving back in while the timer runs or the tooltip shows only
        // updates the position.
        if (hover != nullptr || hovering) return;
        hover = g_timeout_source_new(kHoverMs);
        g_source_set_callback(
            hover,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<State*>(data);
                // The source that fired drops itself first, so a later leave does not destroy it a
                // second time.
                g_source_unref(std::exchange(self->hover, nullptr));
                self->hovering = true;
                if (self->on_hover) self->on_hover(self->pointer);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(hover, context);
    }

    void leave() {
        if (hover != nullptr) {
            g_source_destroy(hover);
            g_source_unref(std::exchange(hover, nullptr));
        }
        // on_hover hears nullopt only if the tooltip had actually been shown.
        if (std::exchange(hovering, false) && on_hover) on_hover(std::nullopt);
    }

    void put(const std::vector<std::uint32_t>& pixels) {
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        // At width 24 a row is 96 bytes, so about 2133 rows fit in one request and the whole icon
        // goes at once. A row of more than 200 KiB is still sent one row per request.
        const std::size_t rows_per_request = std::max<std::size_t>(1, kMaxImageRequestBytes / row);
        for (std::size_t y = 0; y < height; y += rows_per_request) {
            const auto rows = static_cast<std::uint16_t>(std::min<std::size_t>(rows_per_request, height - y));
            // Each request starts y rows, y * width words, into the buffer.
            xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, width, rows, 0, static_cast<std::int16_t>(y),
                          0, depth, static_cast<std::uint32_t>(row * rows),
                          reinterpret_cast<const std::uint8_t*>(pixels.data() + y * width));
        }
    }

    void draw() {
        // Nothing is drawn until the tray has taken the window in.
        if (!ok() || window == XCB_NONE || !embedded) return;
        std::vector<std::uint32_t> pixels =
            icon ? fit_image(*icon, width, height) : std::vector<std::uint32_t>(std::size_t{width} * height, 0);
        const xcb_setup_t* setup = xcb_get_setup(connection);
        if (depth == 32) {
            // Words are sent in memory order, so they are put only for a server with LSB-first
            // byte order; otherwise nothing is put.
            if (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) put(pixels);
        } else {
            // The background the tray paints behind the icon, read back to blend the icon's edges onto it.
            xcb_clear_area(connection, 0, window, 0, 0, 0, 0);
            Reply<xcb_get_image_reply_t> under(xcb_get_image_reply(
                connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, width, height, ~0U),
                nullptr));
            // Blending happens only when the reply holds exactly four bytes per pixel in the
            // expected byte order.
            if (under && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                static_cast<std::size_t>(xcb_get_image_data_length(under.get())) == pixels.size() * 4) {
                const std::uint8_t* data = xcb_get_image_data(under.get());
                for (std::size_t i = 0; i < pixels.size(); ++i) {
                    std::uint32_t below = 0;
                    std::memcpy(&below, data + i * 4, 4);
                    pixels[i] = blend(pixels[i], below);
                }
                put(pixels);
            }
            // The get_image round trip may have queued events that the socket will not announce
            // again.
            schedule_drain();
        }
        xcb_flush(connection);
    }

    TrayIconEvent click(std::uint8_t button, bool pressed, std::int16_t x, std::int16_t y) {
        return TrayIconEvent{.kind = TrayIconEvent::Kind::Click,
                             .button = button == 1   ? MouseButton::Left
                                       : button == 3 ? MouseButton::Right
                                                     : MouseButton::Middle,
                             .state = pressed ? MouseButtonState::Down : MouseButtonState::Up,
                             .position = {x, y},
                             .rect = rect()};
    }

    // Answers the window's position in root coordinates and its current size, or none when not
    // embedded. This costs two round trips.
    std::optional<Rect> rect() {
        if (!ok() || window == XCB_NONE || !embedded) return std::nullopt;
        Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, window, screen->root, 0, 0), nullptr));
        Reply<xcb_get_geometry_reply_t> size(
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
        schedule_drain();
        if (!at || !size) return std::nullopt;
        return Rect{.position = {at->dst_x, at->dst_y}, .size = {size->width, size->height}};
    }

    void handle(xcb_generic_event_t* event) {
        // Masking 0x7f removes the flag that marks an event as sent by another client.
        switch (event->response_type & 0x7f) {
            case XCB_CLIENT_MESSAGE: {
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                // A new system tray announces itself on the root window.
                if (message->type == manager && message->data.data32[1] == selection && visible) {
                    undock();
                    dock();
                }
                break;
            }
            case XCB_DESTROY_NOTIFY: {
                auto* destroyed = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
                if (destroyed->window == tray) {
                    // The tray went away; its icons went with it unless it kept them. Wait for the next one.
                    tray = XCB_NONE;
                    undock();
                } else if (destroyed->window == window) {
                    // The window is already gone, so its ids are cleared without freeing anything.
                    window = colormap = gc = XCB_NONE;
                    set_embedded(false);
                }
                break;
            }
            case XCB_REPARENT_NOTIFY: {
                auto* reparent = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
                // The window counts as embedded while its parent is anything but the root, so a
                // return to the root means the tray let it go.
                if (reparent->window == window) set_embedded(reparent->parent != screen->root);
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
                if (configure->window == window && (configure->width != width || configure->height != height)) {
                    // A reported size of 0 is clamped to 1 so the pixel buffers are never empty.
                    width = std::max<std::uint16_t>(1, configure->width);
                    height = std::max<std::uint16_t>(1, configure->height);
                    draw();
                }
                break;
            }
            case XCB_MAP_NOTIFY:
                if (reinterpret_cast<xcb_map_notify_event_t*>(event)->window == window) draw();
                break;
            case XCB_EXPOSE: {
                auto* expose = reinterpret_cast<xcb_expose_event_t*>(event);
                // count 0 marks the last expose of a series, so the window is drawn once per
                // series.
                if (expose->window == window && expose->count == 0) draw();
                break;
            }
            case XCB_ENTER_NOTIFY: {
                auto* crossing = reinterpret_cast<xcb_enter_notify_event_t*>(event);
                if (crossing->event == window) enter({crossing->root_x, crossing->root_y});
                break;
            }
            case XCB_LEAVE_NOTIFY:
                if (reinterpret_cast<xcb_leave_notify_event_t*>(event)->event == window) leave();
                break;
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
                // Only buttons 1 to 3 are reported; wheel buttons and others are dropped.
                if (button->event != window || button->detail < 1 || button->detail > 3) break;
                const bool pressed = (event->response_type & 0x7f) == XCB_BUTTON_PRESS;
                // A press cancels a pending or shown tooltip before the click is reported.
                if (pressed) leave();
                if (on_click) on_click(click(button->detail, pressed, button->root_x, button->root_y));
                break;
            }
            default: break;
        }
    }

    // Replies to the calls above may have brought events along, which the socket no longer announces.
    void schedule_drain() {
        // At most one drain is pending at a time.
        if (drain != nullptr) return;
        drain = g_idle_source_new();
        g_source_set_callback(
            drain,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<State*>(data);
                g_source_unref(std::exchange(self->drain, nullptr));
                while (self->ok()) {
                    // This reads only events already queued, never the socket.
                    xcb_generic_event_t* event = xcb_poll_for_queued_event(self->connection);
                    if (event == nullptr) break;
                    self->handle(event);
                    std::free(event);
                }
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(drain, context);
    }

    static gboolean on_socket(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
        auto* self = static_cast<State*>(data);
        while (self->ok()) {
            // Reads and handles every event the socket has brought, until none is left.
            xcb_generic_event_t* event = xcb_poll_for_event(self->connection);
            if (event == nullptr) break;
            self->handle(event);
            std::free(event);
        }
        if (self->ok()) return G_SOURCE_CONTINUE;
        // The display is gone: nothing more can be shown.
        self->window = self->colormap = self->gc = XCB_NONE;
        self->set_embedded(false);
        // Clearing source before returning G_SOURCE_REMOVE keeps the destructor from destroying it
        // again.
        g_source_unref(std::exchange(self->source, nullptr));
        return G_SOURCE_REMOVE;
    }
};

// A failed connection still leaves a usable object whose ok() is false; connected() reports this.
XEmbedIcon::XEmbedIcon(const TrayModel& model, GMainContext* context,
                       std::function<void(const TrayIconEvent&)> on_click, std::function<void(bool)> on_embedded,
                       std::function<void(std::optional<PhysicalPosition>)> on_hover)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.context = context;
    s.on_click = std::move(on_click);
    s.on_embedded = std::move(on_embedded);
    s.on_hover = std::move(on_hover);
    s.id = model.id;
    s.title = model.title;
    s.icon = model.icon;
    int screen_number = 0;
    s.connection = xcb_connect(nullptr, &screen_number);
    if (!s.ok()) return;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(s.connection));
    // screen_number, as set by xcb_connect from the display name, picks which root to use.
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(std::exchange(s.connection, nullptr));
        return;
    }
    s.screen = screens.data;
    // The selection is per screen, for example _NET_SYSTEM_TRAY_S0 for screen 0.
    s.selection = s.atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
    s.opcode = s.atom("_NET_SYSTEM_TRAY_OPCODE");
    s.tray_visual = s.atom("_NET_SYSTEM_TRAY_VISUAL");
    s.tray_icon_size = s.atom("_NET_SYSTEM_TRAY_ICON_SIZE");
    s.xembed_info = s.atom("_XEMBED_INFO");
    s.manager = s.atom("MANAGER");
    // A tray that starts later announces itself with a MANAGER message to the root window's structure listeners.
    const std::uint32_t root_events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(s.connection, s.screen->root, XCB_CW_EVENT_MASK, &root_events);
    xcb_flush(s.connection);
    s.source = g_unix_fd_source_new(xcb_get_file_descriptor(s.connection),
                                    static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    // &s stays valid because State lives on the heap, owned by state_.
    g_source_set_callback(s.source, G_SOURCE_FUNC(&State::on_socket), &s, nullptr);
    g_source_attach(s.source, context);
}

XEmbedIcon::~XEmbedIcon() {
    State& s = *state_;
    // Clearing these first keeps taking the icon down from reporting embed or hover changes;
    // on_click is kept.
    s.on_embedded = nullptr;
    s.on_hover = nullptr;
    s.undock();
    // The drain and socket sources are destroyed before disconnecting, so neither can run on a
    // closed connection. The hover timer was already removed by undock.
    if (s.drain != nullptr) {
        g_source_destroy(s.drain);
        g_source_unref(s.drain);
    }
    if (s.source != nullptr) {
        g_source_destroy(s.source);
        g_source_unref(s.source);
    }
    if (s.connection != nullptr) xcb_disconnect(s.connection);
}

bool XEmbedIcon::connected() const { return state_->ok(); }

void XEmbedIcon::set_visible(bool visible) {
    // visible is stored first because dock and the MANAGER handler both check it.
    state_->visible = visible;
    if (visible) {
        state_->dock();
    } else {
        state_->undock();
    }
}

void XEmbedIcon::show_icon(const TrayModel& model) {
    // The new image is shown at once when embedded, otherwise at the next map or expose.
    state_->icon = model.icon;
    state_->draw();
}

bool XEmbedIcon::embedded() const { return state_->embedded; }

std::optional<Rect> XEmbedIcon::rect() const { return state_->rect(); }

// XCB_NONE while the icon is not shown.
std::uint32_t XEmbedIcon::window() const { return state_->window; }

}  // namespace webshell::tray_detail
