// The GTK 3 / WebKitGTK backend: the default GLib main context on the main thread, one WebKitWebContext
// serving the embedded assets, a WebKitWebView per window with the page API injected.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "backend.hpp"

namespace webshell::detail {

class GtkBackend;

class GtkWindowImpl final : public WindowImpl {
public:
    GtkWindowImpl(GtkBackend& backend, std::weak_ptr<Core> core, WindowConfig config);
    ~GtkWindowImpl() override;

    // Builds the native window and starts loading its page.
    base::Status build();
    // Whether the window holds its web view now (a window hidden for its release delay gives it up).
    bool has_view() const noexcept { return view_ != nullptr; }

    base::Status show() override;
    base::Status hide() override;
    base::Status set_focus() override;
    base::Status unminimize() override;
    base::Result<bool> is_visible() override;
    base::Result<bool> is_minimized() override;
    base::Result<PhysicalSize> outer_size() override;
    base::Status set_outer_position(PhysicalPosition position) override;
    base::Result<std::optional<Monitor>> primary_monitor() override;
    base::Result<std::optional<Monitor>> current_monitor() override;
    void destroy() override;

    WebKitWebView* view() const noexcept { return view_; }
    GtkWindow* gtk_window() const noexcept { return GTK_WINDOW(window_); }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
    static void on_realize(GtkWidget*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);

    static gboolean on_release_timer(gpointer self);

    void build_view();
    void release_view();
    void close_channel();
    void schedule_release();
    void cancel_release();
    int scale() const;
    void deliver_size(PhysicalSize size);
    void deliver_focus(bool focused);

    GtkBackend& backend_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    guint release_timer_ = 0;
    bool iconified_ = false;
    bool focused_ = false;
    PhysicalSize last_size_;
    int frame_width_ = 0;  // logical pixels the frame adds, as last seen
    int frame_height_ = 0;
    bool frame_seen_ = false;  // measured on screen at least once (else announced by the window manager)
};

class GtkBackend final : public BackendImpl {
public:
    explicit GtkBackend(Core& core);
    ~GtkBackend() override;

    Backend kind() const override { return Backend::Gtk; }
    GMainContext* context() const override { return g_main_context_default(); }
    base::Result<std::shared_ptr<WindowImpl>> create_window(WindowConfig config) override;
    void emit(std::string_view event, const Json& payload) override;

    Core& core() const noexcept { return core_; }
    // The web context, created on the first call (event-loop thread).
    WebKitWebContext* web_context();
    // A window gave its view up: with no view left the context goes, and with it the engine's processes.
    void view_released();
    // Whether views composite with the GPU (decided when the application was built).
    bool gpu_compositing();
    GdkPixbuf* icon() const noexcept { return icon_; }

private:
    static constexpr guint kDropCodeAfterSeconds = 5;

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_drop_timer(gpointer self);
    void serve(WebKitURISchemeRequest* request);

    Core& core_;
    WebKitWebContext* web_context_ = nullptr;  // none until the first window
    guint drop_timer_ = 0;                      // from the release of the web context to dropping its code
    GdkPixbuf* icon_ = nullptr;
    bool icon_loaded_ = false;
    std::map<std::string, std::weak_ptr<GtkWindowImpl>> windows_;
};

// Whether a page address belongs to the embedded assets (scheme and host exactly).
bool is_asset_page(const char* uri);

}  // namespace webshell::detail
