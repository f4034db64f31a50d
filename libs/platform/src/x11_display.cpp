#include "x11_display.hpp"

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "desktop_rules.hpp"

namespace platform::detail {
namespace {

struct FreeReply {
    void operator()(void* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc): xcb allocates with malloc
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Takes a reply, dropping the error that comes instead when the request failed. The error is read here,
// after the reply call has filled it in.
template <class T>
Reply<T> take(T* reply, xcb_generic_error_t** error) {
    std::free(*error);  // NOLINT(cppcoreguidelines-no-malloc)
    *error = nullptr;
    return Reply<T>(reply);
}

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, std::uint32_t window, std::uint32_t atom,
                                       std::uint32_t type, std::uint32_t offset, std::uint32_t length) {
    return xcb_get_property(c, 0, window, atom, type, offset, length);
}

Reply<xcb_get_property_reply_t> property_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, &error);
    return take(reply, &error);
}

// The 32-bit items of a property reply (none when the property is missing or of another format).
std::span<const std::uint32_t> items32(const xcb_get_property_reply_t* reply) {
    if (reply == nullptr || reply->format != 32) return {};
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    return {data, static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4};
}

bool valid_window(WindowId window) { return window != 0 && window <= 0xffffffffU; }

}  // namespace

X11Display::~X11Display() { disconnect(); }

void X11Display::disconnect() {
    if (conn_ != nullptr) xcb_disconnect(conn_);
    conn_ = nullptr;
    active_prefetch_.reset();
    active_known_ = false;
    following_ = false;
}

void X11Display::follow_changes(xcb_connection_t* c) {
    if (following_) return;
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &events);
    following_ = true;
}

void X11Display::rest() {
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr || !following_) return;
    const std::uint32_t none = 0;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &none);
    if (active_prefetch_) xcb_discard_reply(conn_, *active_prefetch_);
    active_prefetch_.reset();
    xcb_flush(conn_);
    read_events(conn_);
    following_ = false;
    active_known_ = false;
}

void X11Display::read_events(xcb_connection_t* c) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
            reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == atoms_.active_window) {
            active_known_ = false;
        }
        std::free(event);
    }
}

xcb_connection_t* X11Display::connection() {
    if (conn_ != nullptr && xcb_connection_has_error(conn_) != 0) disconnect();
    if (conn_ != nullptr) return conn_;
    const auto now = std::chrono::steady_clock::now();
    if (last_attempt_ && now - *last_attempt_ < kReconnectDelay) return nullptr;
    last_attempt_ = now;

    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    root_ = screens.data->root;
    screen_ = Rect{0, 0, screens.data->width_in_pixels, screens.data->height_in_pixels};

    const std::array<std::pair<const char*, std::uint32_t*>, 10> names{{
        {"_NET_ACTIVE_WINDOW", &atoms_.active_window},
        {"_NET_WM_PID", &atoms_.wm_pid},
        {"_NET_WM_WINDOW_TYPE", &atoms_.window_type},
        {"_NET_WM_WINDOW_TYPE_DESKTOP", &atoms_.type_desktop},
        {"_NET_WM_WINDOW_TYPE_DOCK", &atoms_.type_dock},
        {"_NET_WM_STATE", &atoms_.wm_state},
        {"_NET_WM_STATE_FULLSCREEN", &atoms_.state_fullscreen},
        {"_NET_FRAME_EXTENTS", &atoms_.frame_extents},
        {"_NET_WORKAREA", &atoms_.workarea},
        {"_NET_CURRENT_DESKTOP", &atoms_.current_desktop},
    }};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i].first)), names[i].first);
    bool atoms_ok = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        xcb_generic_error_t* error = nullptr;
        auto reply = take(xcb_intern_atom_reply(c, cookies[i], &error), &error);
        atoms_ok = atoms_ok && reply != nullptr;
        *names[i].second = reply ? reply->atom : 0;
    }
    if (!atoms_ok) {
        xcb_disconnect(c);
        return nullptr;
    }

    has_randr_monitors_ = false;
    const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr != nullptr && randr->present != 0) {
        xcb_generic_error_t* error = nullptr;
        auto version = take(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &error), &error);
        has_randr_monitors_ = version && (version->major_version > 1 || version->minor_version >= 5);
    }
    const auto* saver = xcb_get_extension_data(c, &xcb_screensaver_id);
    has_screensaver_ = saver != nullptr && saver->present != 0;
    has_client_pids_ = false;
    const auto* res = xcb_get_extension_data(c, &xcb_res_id);
    if (res != nullptr && res->present != 0) {
        xcb_generic_error_t* error = nullptr;
        auto version = take(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), &error), &error);
        has_client_pids_ = version && (version->server_major > 1 || version->server_minor >= 2);
    }
    active_known_ = false;
    following_ = false;
    conn_ = c;
    return conn_;
}

std::optional<WindowId> X11Display::active_window() {
    std::lock_guard lock(mutex_);
    auto* c = connection();
    if (c == nullptr) return std::nullopt;
    // Changes of the root window's properties (the active window among them) come as events, read when the
    // display is next asked: the active window is asked of the server only after it changed.
    read_events(c);
    if (active_known_) return active_;
    const bool prefetched = active_prefetch_ && following_;
    follow_changes(c);
    xcb_get_property_cookie_t cookie{};
    if (prefetched && std::chrono::steady_clock::now() - active_prefetch_at_ <= kPrefetchFresh) {
        cookie.sequence = *active_prefetch_;
    } else {
        if (active_prefetch_) xcb_discard_reply(c, *active_prefetch_);
        cookie = ask_property(c, root_, atoms_.active_window, XCB_ATOM_WINDOW, 0, 1);
    }
    active_prefetch_.reset();
    auto reply = property_reply(c, cookie);
    if (!reply) return std::nullopt;
    // Events that came before the answer are in it; later ones are still to be read.
    read_events(c);
    const auto items = items32(reply.get());
    active_ = items.empty() || items[0] == 0 ? std::nullopt : std::optional<WindowId>(WindowId{items[0]});
    active_known_ = true;
    return active_;
}

std::optional<std::uint32_t> X11Display::window_pid(WindowId window) {
    if (!valid_window(window)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto* c = connection();
    if (c == nullptr) return std::nullopt;
    // The property's reply tells whether the window still exists (the server names the client of any id it
    // gave out, even of a window that is gone).
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, ask_property(c, static_cast<std::uint32_t>(window), atoms_.wm_pid, XCB_ATOM_CARDINAL, 0, 1), &error));
    const bool gone = error != nullptr && error->error_code == XCB_WINDOW;
    std::free(error);  // NOLINT(cppcoreguidelines-no-malloc)
    if (!reply) {
        // A window manager may leave the id of a closed window as the active one: it counts as none until
        // another is named, rather than being asked after on every tick.
        if (gone && active_known_ && active_ == window) active_.reset();
        return std::nullopt;
    }
    // The server's answer wins: a sandboxed client writes _NET_WM_PID from inside its own process namespace,
    // where the number names another process or none at all.
    if (const std::uint32_t pid = client_pid(c, window); pid != 0) return pid;
    const auto items = items32(reply.get());
    if (!items.empty()) return items[0];
    return 0;
}

std::uint32_t X11Display::client_pid(xcb_connection_t* c, WindowId window) {
    if (!has_client_pids_) return 0;
    const xcb_res_client_id_spec_t spec{static_cast<std::uint32_t>(window), XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_generic_error_t* error = nullptr;
    auto reply = take(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), &error), &error);
    if (!reply) return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
        if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
        return *xcb_res_client_id_value_value(it.data);
    }
    return 0;  // a client on another machine, or one whose process the server could not learn
}

std::optional<std::string> X11Display::window_class(WindowId window) {
    if (!valid_window(window)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto* c = connection();
    if (c == nullptr) return std::nullopt;
    const auto w = static_cast<std::uint32_t>(window);
    const auto type_cookie = ask_property(c, w, atoms_.window_type, XCB_ATOM_ATOM, 0, 32);
    const auto class_cookie = ask_property(c, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
    auto type = property_reply(c, type_cookie);
    auto cls = property_reply(c, class_cookie);
    if (!cls) return std::nullopt;
    for (const std::uint32_t t : items32(type.get())) {
        if (t == atoms_.type_desktop) return std::string(kDesktopWindowClass);
        if (t == atoms_.type_dock) return std::string(kTaskbarWindowClass);
    }
    if (cls->format != 8) return std::string();
    const std::string_view value(static_cast<const char*>(xcb_get_property_value(cls.get())),
                                 static_cast<std::size_t>(xcb_get_property_value_length(cls.get())));
    return class_from_wm_class(value);
}

std::optional<Rect> X11Display::window_rect_locked(xcb_connection_t* c, WindowId window) {
    const auto w = static_cast<std::uint32_t>(window);
    const auto geometry_cookie = xcb_get_geometry(c, w);
    const auto origin_cookie = xcb_translate_coordinates(c, w, root_, 0, 0);
    const auto extents_cookie = ask_property(c, w, atoms_.frame_extents, XCB_ATOM_CARDINAL, 0, 4);
    xcb_generic_error_t* error = nullptr;
    auto geometry = take(xcb_get_geometry_reply(c, geometry_cookie, &error), &error);
    auto origin = take(xcb_translate_coordinates_reply(c, origin_cookie, &error), &error);
    auto extents = property_reply(c, extents_cookie);
    if (!geometry || !origin) return std::nullopt;

    // The frame that the window manager draws around the window belongs to its outer rectangle.
    std::int32_t frame[4] = {0, 0, 0, 0};  // left, right, top, bottom
    const auto items = items32(extents.get());
    if (items.size() == 4)
        for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<std::int32_t>(items[i]);
    const std::int32_t border = geometry->border_width;
    return Rect{origin->dst_x - border - frame[0], origin->dst_y - border - frame[2],
                origin->dst_x + geometry->width + border + frame[1], origin->dst_y + geometry->height + border + frame[3]};
}

std::optional<Rect> X11Display::window_rect(WindowId window) {
    if (!valid_window(window)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto* c = connection();
    if (c == nullptr) return std::nullopt;
    return window_rect_locked(c, window);
}

std::optional<Rect> X11Display::desktop_work_area(xcb_connection_t* c) {
    auto current = property_reply(c, ask_property(c, root_, atoms_.current_desktop, XCB_ATOM_CARDINAL, 0, 1));
    const auto desktop = items32(current.get());
    const std::uint32_t index = desktop.empty() ? 0 : desktop[0];
    if (index > 1024) return std::nullopt;
    auto area = property_reply(c, ask_property(c, root_, atoms_.workarea, XCB_ATOM_CARDINAL, index * 4, 4));
    const auto items = items32(area.get());
    if (items.size() != 4) return std::nullopt;
    const auto x = static_cast<std::int32_t>(items[0]);
    const auto y = static_cast<std::int32_t>(items[1]);
    return Rect{x, y, x + static_cast<std::int32_t>(items[2]), y + static_cast<std::int32_t>(items[3])};
}

std::optional<MonitorInfo> X11Display::nearest_monitor(WindowId window) {
    if (!valid_window(window)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto* c = connection();
    if (c == nullptr) return std::nullopt;
    const auto rect = window_rect_locked(c, window);
    if (!rect) return std::nullopt;

    std::array<Rect, 32> monitors{};
    std::size_t count = 0;
    if (has_randr_monitors_) {
        xcb_generic_error_t* error = nullptr;
        auto reply = take(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root_, 1), &error), &error);
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0 && count < monitors.size();
                 xcb_randr_monitor_info_next(&it)) {
                const auto* m = it.data;
                monitors[count++] = Rect{m->x, m->y, m->x + m->width, m->y + m->height};
            }
        }
    }
    if (count == 0) monitors[count++] = screen_;  // no monitor list: the whole screen is one monitor

    const auto index = nearest_monitor_index(*rect, std::span<const Rect>(monitors.data(), count));
    if (!index) return std::nullopt;
    const Rect full = monitors[*index];
    return MonitorInfo{full, monitor_work_area(full, desktop_work_area(c))};
}

std::optional<bool> X11Display::is_fullscreen(WindowId window) {
    if (!valid_window(window)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto* c = connection();
    if (c == nullptr) return std::nullopt;
    auto reply = property_reply(
        c, ask_property(c, static_cast<std::uint32_t>(window), atoms_.wm_state, XCB_ATOM_ATOM, 0, 64));
    if (!reply) return std::nullopt;
    for (const std::uint32_t state : items32(reply.get()))
        if (state == atoms_.state_fullscreen) return true;
    return false;
}

std::optional<std::uint64_t> X11Display::idle_milliseconds() {
    std::lock_guard lock(mutex_);
    auto* c = connection();
    if (c == nullptr || !has_screensaver_) return std::nullopt;
    const auto query = xcb_screensaver_query_info(c, root_);
    if (active_prefetch_) xcb_discard_reply(c, *active_prefetch_);
    active_prefetch_.reset();
    read_events(c);
    if (!active_known_) {
        follow_changes(c);
        active_prefetch_ = ask_property(c, root_, atoms_.active_window, XCB_ATOM_WINDOW, 0, 1).sequence;
        active_prefetch_at_ = std::chrono::steady_clock::now();
    }
    xcb_generic_error_t* error = nullptr;
    auto info = take(xcb_screensaver_query_info_reply(c, query, &error), &error);
    if (!info) return std::nullopt;
    return info->ms_since_user_input;
}

}  // namespace platform::detail
