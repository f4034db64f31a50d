#include "support/xembed_tray.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace webshell::testing {

namespace {

// Width of the panel in pixels. The panel sits this far from the right edge of the screen, and
// widths taken from size hints are clamped to it.
constexpr std::int16_t kTrayWidth = 200;

// Asks the server for the atom of a name with a blocking round trip, creating it if absent because
// only_if_exists is 0. Gives XCB_NONE when no reply comes.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

}  // namespace

// State shared by the tray thread and the public methods. The connection is used from both sides,
// but only the docked list is guarded by the mutex.
struct XEmbedTray::State {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t tray = XCB_NONE;
    xcb_atom_t opcode = XCB_NONE;
    XEmbedTrayOptions options;
    // Read and write ends of the stop pipe. They stay -1 until pipe() succeeds, so the destructor
    // closes only ends that were opened.
    std::array<int, 2> stop{-1, -1};
    std::thread thread;
    mutable std::mutex mutex;
    // Icons in the order they were docked. An icon's index in this list fixes its x offset in the
    // panel.
    std::vector<std::uint32_t> docked;

    // The icon's width by its size hints: the minimum size, else the base size, else a single pixel.
    std::uint16_t hinted_width(xcb_window_t icon) const {
        // The PMinSize and PBaseSize flag bits of WM_SIZE_HINTS, tested against the flags field
        // hints[0].
        constexpr std::uint32_t kMinSize = 1U << 4;
        constexpr std::uint32_t kBaseSize = 1U << 8;
        // flags, x, y, width, height, minimum (5, 6), maximum, increments, aspects, base (15, 16), gravity
        constexpr std::uint32_t kFields = 18;
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, icon, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, kFields), nullptr);
        std::uint32_t width = 1;
        // Counts the 32-bit fields actually returned. A missing property, another format or a
        // short property leaves fewer fields, so each branch below first checks that the field it
        // reads is present.
        const std::size_t fields = reply != nullptr && reply->format == 32
                                       ? static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4
                                       : 0;
        if (fields > 0) {
            const auto* hints = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            // Example: flags 0x10 with a minimum width of 300 gives 300, which the clamp cuts to
            // 200. Flags 0x100 with a base width of 18 gives 18. Neither flag set leaves the width
            // at 1.
            if ((hints[0] & kMinSize) != 0 && fields > 6) {
                width = hints[5];
            } else if ((hints[0] & kBaseSize) != 0 && fields > 16) {
                width = hints[15];
            }
        }
        std::free(reply);
        // The clamp keeps the width at least 1 and never wider than the panel, so it also fits the
        // 16-bit result.
        return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(width, 1, kTrayWidth));
    }

    // The icon is recorded first, under the lock, so its index is fixed before any X request is
    // made. It is then reparented at x = index * side: the third icon with side 24 lands at x 48,
    // even when size_by_hints makes it wider. The flush comes before on_dock, so the callback runs
    // with the icon's requests already sent.
    void dock(xcb_window_t icon) {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            index = docked.size();
            docked.push_back(icon);
        }
        const std::uint16_t width = options.size_by_hints ? hinted_width(icon) : options.side;
        xcb_reparent_window(c, icon, tray, static_cast<std::int16_t>(index * options.side), 0);
        const std::array<std::uint32_t, 2> size{width, options.side};
        xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size.data());
        xcb_map_window(c, icon);
        xcb_flush(c);
        if (options.on_dock) options.on_dock(icon);
    }

    // Drains every queued event before blocking in poll, because XCB may already hold read events
    // that poll on the socket would not report. Returns when the connection fails, when poll fails
    // other than by a signal, or when the stop pipe becomes readable.
    void run() {
        std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0}, pollfd{stop[0], POLLIN, 0}};
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                // The high bit of response_type marks events sent with SendEvent. Masking it lets
                // dock requests that clients send match XCB_CLIENT_MESSAGE.
                if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                    // In a _NET_SYSTEM_TRAY_OPCODE message, data32[1] is the opcode (0 is
                    // SYSTEM_TRAY_REQUEST_DOCK) and data32[2] is the icon window. Messages with
                    // other opcodes are dropped.
                    if (message->type == opcode && message->data.data32[1] == 0) dock(message->data.data32[2]);
                }
                std::free(event);
            }
            if (xcb_connection_has_error(c) != 0) return;
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if ((fds[1].revents & POLLIN) != 0) return;
        }
    }
};

std::unique_ptr<XEmbedTray> XEmbedTray::start(XEmbedTrayOptions options) {
    std::unique_ptr<XEmbedTray> tray(new XEmbedTray());
    tray->state_ = std::make_unique<State>();
    State& s = *tray->state_;
    s.options = std::move(options);
    const std::uint16_t side = s.options.side;
    int screen_number = 0;
    // A null display name means DISPLAY is used. screen_number receives the default screen, which
    // chooses both the root window and the selection name.
    s.c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(s.c) != 0) return nullptr;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(s.c));
    // Advances the roots iterator to the default screen; for screen 0 the first root is used as
    // is.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
    s.screen = screens.data;
    // For screen 0 this is _NET_SYSTEM_TRAY_S0.
    const xcb_atom_t selection = intern(s.c, "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
    s.opcode = intern(s.c, "_NET_SYSTEM_TRAY_OPCODE");

    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(s.c, xcb_get_selection_owner(s.c, selection), nullptr);
    const bool taken = owner != nullptr && owner->owner != XCB_NONE;
    std::free(owner);
    // Another owner already receives the dock requests, so start() returns null instead of taking
    // the selection from it.
    if (taken) return nullptr;

    // The panel: a window the window manager leaves alone, at the top right, where the program's window (placed
    // at the bottom) never covers it.
    s.tray = xcb_generate_id(s.c);
    // The values must follow the order of the mask bits: background pixel, then override-redirect
    // set to 1 so the window manager leaves the panel alone, then the event mask.
    const std::array<std::uint32_t, 3> values{s.screen->white_pixel, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(s.c, XCB_COPY_FROM_PARENT, s.tray, s.screen->root,
                      static_cast<std::int16_t>(s.screen->width_in_pixels - kTrayWidth), 0, kTrayWidth, side, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values.data());
    xcb_map_window(s.c, s.tray);
    if (s.options.icon_size) {
        // Written only when the options give a size, so trays that publish no icon size can be
        // imitated too.
        xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, s.tray, intern(s.c, "_NET_SYSTEM_TRAY_ICON_SIZE"),
                            XCB_ATOM_CARDINAL, 32, 1, &*s.options.icon_size);
    }
    // Publishes the first TrueColor visual found at depth 32. The outer break ends the search
    // after the first depth-32 entry, whether or not that entry held one.
    if (s.options.argb) {
        for (auto depths = xcb_screen_allowed_depths_iterator(s.screen); depths.rem; xcb_depth_next(&depths)) {
            if (depths.data->depth != 32) continue;
            for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) continue;
                const xcb_visualid_t visual = v.data->visual_id;
                xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, s.tray, intern(s.c, "_NET_SYSTEM_TRAY_VISUAL"),
                                    XCB_ATOM_VISUALID, 32, 1, &visual);
                break;
            }
            break;
        }
    }
    // The selection is taken before MANAGER goes out, so an icon that reacts to the announcement
    // finds this window as the owner.
    xcb_set_selection_owner(s.c, s.tray, selection, XCB_CURRENT_TIME);

    // MANAGER carries a timestamp, the selection atom and the owner window. It is sent to the root
    // window with the StructureNotify mask that tray icons listen on.
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = s.screen->root;
    manager.type = intern(s.c, "MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = s.tray;
    xcb_send_event(s.c, 0, s.screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
    xcb_flush(s.c);
    // Held once the server has answered a round trip after the request.
    std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));

    // On failure the partly built tray is dropped, and its destructor finds no thread to stop.
    if (::pipe(s.stop.data()) != 0) return nullptr;
    // The thread holds a reference into State. State lives behind the tray's unique_ptr, so its
    // address stays the same when the tray is returned to the caller.
    s.thread = std::thread([&s] { s.run(); });
    return tray;
}

// A tray whose start() failed before State was created has nothing to release.
XEmbedTray::~XEmbedTray() {
    if (!state_) return;
    if (state_->thread.joinable()) {
        const char byte = 0;
        (void)!::write(state_->stop[1], &byte, 1);
        state_->thread.join();
    }
    for (int fd : state_->stop) {
        if (fd >= 0) ::close(fd);
    }
    // The connection is closed only after the join, so the thread never polls a closed connection.
    if (state_->c != nullptr) xcb_disconnect(state_->c);
}

// Returns a copy made under the lock, so the caller can read it while the thread docks more icons.
std::vector<std::uint32_t> XEmbedTray::docked() const {
    std::lock_guard lock(state_->mutex);
    return state_->docked;
}

// libxcb accepts requests from several threads on one connection, so this runs on the caller's
// thread without the mutex. The flush sends the request at once.
void XEmbedTray::resize(std::uint32_t icon, std::uint16_t width, std::uint16_t height) {
    const std::array<std::uint32_t, 2> size{width, height};
    xcb_configure_window(state_->c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size.data());
    xcb_flush(state_->c);
}

}  // namespace webshell::testing
