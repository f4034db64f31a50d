// A GTK window holding a WebKitWebView of an embedded page, and the page's IPC channel.
#include <algorithm>
#include <cmath>
#include <utility>

#include "bridge_script.hpp"
#include "core.hpp"
#include "frame_extents.hpp"
#include "gtk_backend.hpp"

// Xlib's macros come last: its Status would otherwise replace base::Status above.
#include <gdk/gdkx.h>
#undef Status

namespace webshell::detail {

namespace {

// Logical to physical pixels; a zero or negative logical size becomes 0, e.g. 800 at scale 2 gives
// 1600.
std::uint32_t physical(int logical, int scale) {
    return logical <= 0 ? 0u : static_cast<std::uint32_t>(logical * scale);
}

// Coordinates may be negative and are only scaled; width and height go through physical.
Rect physical_rect(const GdkRectangle& r, int scale) {
    return Rect{{r.x * scale, r.y * scale}, {physical(r.width, scale), physical(r.height, scale)}};
}

// A null monitor gives no description. Sizes are physical at that monitor's own scale, and a
// monitor without a model gets an empty name.
std::optional<Monitor> describe(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    GdkRectangle work_area;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work_area);
    Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model ? model : "";
    m.scale_factor = scale;
    m.rect = physical_rect(geometry, scale);
    m.work_area = physical_rect(work_area, scale);
    return m;
}

// The page's answer travels back to WebKit on the event-loop thread. A reply that cannot get there (the loop
// has ended) is left unreleased rather than touched from another thread.
struct PendingReply {
    // Referenced in the constructor and released in the destructor, which is why the type cannot
    // be copied: one unref for each ref.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Weak so a reply held after the core is gone neither keeps the core alive nor releases WebKit
    // objects off the loop.
    std::weak_ptr<Core> core;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::weak_ptr<Core> k)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), core(std::move(k)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        auto k = core.lock();
        if (!k || !k->on_loop_thread()) return;
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    // The page receives the reply as a single JavaScript string, the envelope text of the Reply,
    // whether it holds a value or an error.
    void send(const Reply& answer) {
        const std::string text = reply_envelope(answer);
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkBackend& backend, std::weak_ptr<Core> core, WindowConfig config)
    : WindowImpl(std::move(core), std::move(config)), backend_(backend) {}

GtkWindowImpl::~GtkWindowImpl() { destroy(); }

base::Status GtkWindowImpl::build() {
    const WindowConfig& c = config();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Takes ownership of the floating reference, so window_ stays valid until destroy() drops it
    // with g_object_unref.
    g_object_ref_sink(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, c.title.c_str());
    const int width = static_cast<int>(std::lround(c.width));
    const int height = static_cast<int>(std::lround(c.height));
    gtk_window_set_default_size(w, width, height);
    // Set when either minimum is given; the missing one counts as 0. Sizes are rounded up, so a
    // minimum of 399.2 becomes 400.
    if (c.min_width || c.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(std::ceil(c.min_width.value_or(0)));
        hints.min_height = static_cast<int>(std::ceil(c.min_height.value_or(0)));
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(w, c.resizable);
    gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
    // One setting, skip_taskbar, governs both the taskbar and the pager hint.
    gtk_window_set_skip_pager_hint(w, c.skip_taskbar);
    if (backend_.icon()) gtk_window_set_icon(w, backend_.icon());

    // Every handler gets `this` as data; destroy() and close_channel() remove them by that same
    // data.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::on_state), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowImpl::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWindowImpl::on_focus_out), this);
    g_signal_connect(window_, "realize", G_CALLBACK(&GtkWindowImpl::on_realize), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);

    build_view();
    if (c.visible) {
        gtk_widget_show(window_);
    } else {
        // A hidden window is still realized, so it has a GdkWindow (and on_realize runs) before it
        // is first shown.
        gtk_widget_realize(window_);
    }
    return {};
}

// The web view and its page; built with the window, and again when a window that released it is shown.
void GtkWindowImpl::build_view() {
    const WindowConfig& c = config();
    const int width = static_cast<int>(std::lround(c.width));
    const int height = static_cast<int>(std::lround(c.height));
    // A fresh content manager with each view: close_channel cleared the previous one when the view
    // was released.
    content_ = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    // The signal below is connected with the detail kMessageHandler, so only messages sent to that
    // handler name reach on_message.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler, nullptr);
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&GtkWindowImpl::on_message), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context(),
                                         "user-content-manager", content_, nullptr));
    // Without a GPU the engine paints on the CPU: GL compositing would run on a software renderer.
    if (!backend_.gpu_compositing()) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Without resizing, the view's size request holds the window to the configured size.
    if (!c.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    std::string url = c.url;
    // A relative address such as "index.html" becomes "/index.html" before the asset origin is
    // prepended.
    if (!url.starts_with('/')) url.insert(url.begin(), '/');
    webkit_web_view_load_uri(view_, (std::string(kAssetOrigin) + url).c_str());
}

// Gives the page and its view up; the web engine's processes end once no window holds a view.
void GtkWindowImpl::release_view() {
    // The timer is cancelled first, so a pending release cannot fire after an explicit one.
    cancel_release();
    if (view_ == nullptr) return;
    // The channel closes before the view goes, so no message arrives while the view is torn down.
    close_channel();
    gtk_widget_destroy(GTK_WIDGET(view_));
    view_ = nullptr;
    backend_.view_released();
}

// The page's channel to the application: no message reaches this window after it.
void GtkWindowImpl::close_channel() {
    if (content_ == nullptr) return;
    // Handlers go before the handler is unregistered and the manager unreferenced; g_clear_object
    // also nulls content_, so a second call returns at once.
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, kMessageHandler);
    g_clear_object(&content_);
}

void GtkWindowImpl::schedule_release() {
    cancel_release();
    const auto after = config().release_hidden_after;
    // Without a configured delay, or once the view is already gone, nothing is scheduled.
    if (!after || view_ == nullptr) return;
    // Bounded to what a guint timeout takes: a negative delay becomes 0 ms and releases on the
    // next loop turn.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(after->count(), 0, G_MAXUINT);
    release_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &GtkWindowImpl::on_release_timer,
                                        this, nullptr);
}

void GtkWindowImpl::cancel_release() {
    // The id is zeroed before removal, so a repeated call, or one after the timer has fired,
    // removes nothing.
    if (release_timer_ != 0) g_source_remove(std::exchange(release_timer_, 0));
}

gboolean GtkWindowImpl::on_release_timer(gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    // The source ends by returning G_SOURCE_REMOVE, so the stored id is cleared first and
    // cancel_release will not remove a finished source.
    window->release_timer_ = 0;
    // Released only if the window still exists and is still hidden; a show() in between would have
    // cancelled the timer anyway.
    if (window->window_ != nullptr && !gtk_widget_get_visible(window->window_)) window->release_view();
    return G_SOURCE_REMOVE;
}

void GtkWindowImpl::destroy() {
    if (!window_) return;
    GtkWidget* window = window_;
    // window_ is cleared first so later calls, including from on_destroy, return early; handlers
    // are disconnected before the widget is destroyed.
    window_ = nullptr;
    g_signal_handlers_disconnect_by_data(window, this);
    cancel_release();
    close_channel();
    // The view is a child of the window and goes with gtk_widget_destroy below, so only the
    // pointer is cleared here.
    view_ = nullptr;
    gtk_widget_destroy(window);
    // Balances the g_object_ref_sink in build().
    g_object_unref(window);
    mark_closed();
}

// 1 when there is no window, as after destroy().
int GtkWindowImpl::scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1; }

base::Status GtkWindowImpl::show() {
    cancel_release();
    // A window whose view was released gets a new view, which loads its page from the start.
    if (view_ == nullptr) build_view();
    gtk_widget_show(window_);
    return {};
}

base::Status GtkWindowImpl::hide() {
    const bool was_visible = gtk_widget_get_visible(window_) != FALSE;
    gtk_widget_hide(window_);
    // Only a visible-to-hidden change starts the release delay, so hiding a hidden window does not
    // restart the timer.
    if (was_visible) schedule_release();
    return {};
}

base::Status GtkWindowImpl::set_focus() {
    // Hidden windows are left as they are: focusing never shows one.
    if (!gtk_widget_get_visible(window_)) return {};
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // On X11 the request carries the X server's current time; other displays use GDK_CURRENT_TIME.
    guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
    return {};
}

base::Status GtkWindowImpl::unminimize() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
}

base::Result<bool> GtkWindowImpl::is_visible() { return static_cast<bool>(gtk_widget_get_visible(window_)); }

// Tracked by on_state from the window-state events.
base::Result<bool> GtkWindowImpl::is_minimized() { return iconified_; }

// The frame is known only while the window manager shows the window; a hidden window reports its inner size
// plus the frame it had when it was last shown.
base::Result<PhysicalSize> GtkWindowImpl::outer_size() {
    const int s = scale();
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk && gtk_widget_get_mapped(window_)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        // The frame is the outer extent minus the inner size, never negative; e.g. inner 800 x 600
        // with a 802 x 630 frame rectangle gives 2 x 30, and at scale 2 an outer size of 1604 x
        // 1260.
        frame_width_ = std::max(0, frame.width - width);
        frame_height_ = std::max(0, frame.height - height);
        frame_seen_ = true;
    } else if (!frame_seen_) {
        // Never shown yet: the frame the window manager announced when the window was made.
        if (const auto extents = announced_frame_extents(gdk)) {
            frame_width_ = extents->left + extents->right;
            frame_height_ = extents->top + extents->bottom;
        }
    }
    return PhysicalSize{physical(width + frame_width_, s), physical(height + frame_height_, s)};
}

base::Status GtkWindowImpl::set_outer_position(PhysicalPosition position) {
    const int s = scale();
    // Physical to logical by integer division, so at scale 2 a position of 1001 becomes 500.
    gtk_window_move(GTK_WINDOW(window_), position.x / s, position.y / s);
    return {};
}

base::Result<std::optional<Monitor>> GtkWindowImpl::primary_monitor() {
    return describe(gdk_display_get_primary_monitor(gtk_widget_get_display(window_)));
}

base::Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() {
    // Realized so a window never shown yet has a GdkWindow to place on a monitor; without one, no
    // monitor is reported.
    gtk_widget_realize(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return std::optional<Monitor>{};
    return describe(gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk));
}

void GtkWindowImpl::deliver_size(PhysicalSize size) {
    // Only a change is delivered, so repeated configure events with the same size send one
    // Resized.
    if (size == last_size_) return;
    last_size_ = size;
    WindowEvent event{WindowEvent::Kind::Resized};
    event.size = size;
    deliver(event);
}

void GtkWindowImpl::deliver_focus(bool focused) {
    if (focused == focused_) return;
    focused_ = focused;
    WindowEvent event{WindowEvent::Kind::Focused};
    event.focused = focused;
    deliver(event);
}

// deliver answers true when the close is to be prevented; the window then stays as it is.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    // Holds the window alive while handlers run, in case one drops the last other reference.
    auto keep = window->shared_from_this();
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    if (window->deliver(event)) return TRUE;
    window->destroy();
    window->backend_.view_released();
    // TRUE in both cases, so GTK's own handling never destroys the window a second time.
    return TRUE;
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    auto keep = window->shared_from_this();
    // While minimised, configure sizes are not reported, so the 0 x 0 sent by on_state stands
    // until restore.
    if (!window->iconified_) {
        const int s = window->scale();
        window->deliver_size(PhysicalSize{physical(event->width, s), physical(event->height, s)});
    }
    return FALSE;
}

// A minimised window reports a resize to 0 x 0, and its size again when it is restored.
gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    auto keep = window->shared_from_this();
    // A window that may not be maximised is put back as soon as it reports being maximised.
    if ((event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) && !window->config().maximizable)
        gtk_window_unmaximize(GTK_WINDOW(window->window_));
    // Only a change of the iconified bit counts; other state changes leave the reported size
    // alone.
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
        window->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if (window->iconified_) {
            window->deliver_size(PhysicalSize{});
        } else {
            int width = 0;
            int height = 0;
            gtk_window_get_size(GTK_WINDOW(window->window_), &width, &height);
            const int s = window->scale();
            // On restore the current size is reported; it differs from the 0 x 0 before it, so
            // deliver_size sends it.
            window->deliver_size(PhysicalSize{physical(width, s), physical(height, s)});
        }
    }
    return FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    auto keep = window->shared_from_this();
    window->deliver_focus(true);
    return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    auto keep = window->shared_from_this();
    window->deliver_focus(false);
    return FALSE;
}

// The window manager offers no maximise button for a window that may not be maximised.
void GtkWindowImpl::on_realize(GtkWidget* widget, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // With GDK_FUNC_ALL set, the other bits name the functions left out, so this takes away only
    // maximise.
    if (gdk && !window->config().maximizable)
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
    request_frame_extents(gdk);
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    auto keep = window->shared_from_this();
    // Read before destroy() clears window_, so a window already destroyed by on_delete does not
    // report its view released twice.
    const bool open = window->window_ != nullptr;
    window->destroy();
    if (open) window->backend_.view_released();
}

// A call from the page: {"cmd": name, "args": object}. Answered through the reply, on the event loop.
gboolean GtkWindowImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    auto core = window->core().lock();
    // FALSE leaves a message unanswered here when the core is gone or the view has been released.
    if (!core || !window->view_) return FALSE;
    // Shared because both the dispatch callback and a posted task may hold it; the reply is
    // released when the last holder drops it.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), core);

    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    // Parsing without exceptions gives a discarded value on bad JSON, which is not an object, so
    // it falls into the malformed case below.
    Json message = text ? Json::parse(text, nullptr, false) : Json();
    g_free(text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        pending->send(Reply(base::Error{"malformed command message"}));
        return TRUE;
    }
    // Only a page served from the asset origin gets that origin; any other page dispatches with an
    // empty one.
    std::string origin = is_asset_page(webkit_web_view_get_uri(window->view_)) ? std::string(kAssetOrigin) : "";
    // A message without "args" dispatches with an empty object.
    Json args = message.contains("args") ? message["args"] : Json::object();
    std::weak_ptr<Core> weak = core;
    core->dispatch(
        window->label(), origin, message["cmd"].get<std::string>(), std::move(args),
        [pending, weak](Reply reply) mutable {
            auto k = weak.lock();
            // If the core is gone the page gets no answer.
            if (!k) return;
            if (k->on_loop_thread()) {
                pending->send(reply);
                return;
            }
            (void)k->post([pending = std::move(pending), reply = std::move(reply)] { pending->send(reply); });
        });
    // TRUE tells WebKit the reply will be given through `reply`, now or later.
    return TRUE;
}

}  // namespace webshell::detail
