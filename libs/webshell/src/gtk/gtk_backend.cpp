// The GTK backend: display, web context, asset scheme and events to pages.
#include "gtk_backend.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <utility>

#include "core.hpp"
#include "gpu.hpp"
#include "gtk_init.hpp"
#include "resident_code.hpp"

namespace webshell::detail {

namespace {

// Decodes the asset at `path` into a pixbuf the caller owns. An empty path, a missing asset or
// bytes the loader rejects all give nullptr. The extra reference is needed because the pixbuf
// belongs to the loader, whose last reference is dropped before returning.
GdkPixbuf* load_icon(const Assets& assets, const std::string& path) {
    if (path.empty()) return nullptr;
    auto asset = assets.get(path);
    if (!asset) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(asset->bytes.data()), asset->bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        // The loader is closed on the failure path as well, so it is always closed before its
        // reference goes.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

// Compact JSON with no indentation or newlines, and with invalid UTF-8 replaced instead of
// throwing. Any payload therefore yields a script that can be embedded on one line.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// True only when the address parses, its scheme equals kAssetScheme, its host is exactly
// "localhost", it names no port and it has no user part. For example, the same scheme with
// "localhost:8080" or "user@localhost" is refused. Such pages then get neither assets nor events.
bool is_asset_page(const char* uri) {
    if (!uri) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* host = g_uri_get_host(parsed);
    bool ours = g_strcmp0(g_uri_get_scheme(parsed), std::string(kAssetScheme).c_str()) == 0 &&
                g_strcmp0(host, "localhost") == 0 && g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
    g_uri_unref(parsed);
    return ours;
}

// GTK, the web engine (its context, its processes and GL) and the window icon are brought up with the first
// window, not before: an application that lives in the tray until it is opened costs little more than its own
// threads until then.
GtkBackend::GtkBackend(Core& core) : core_(core) {}

// Built once and reused until view_released clears it. With an empty identifier the site data is
// ephemeral; otherwise data and cache go under "<user data or cache dir>/<identifier>/webview".
WebKitWebContext* GtkBackend::web_context() {
    if (web_context_ != nullptr) return web_context_;
    // The engine is needed again, so a pending drop of its code pages is cancelled before the
    // context is rebuilt.
    if (drop_timer_ != 0) g_source_remove(std::exchange(drop_timer_, 0));
    const auto& id = core_.config().identifier;
    WebKitWebsiteDataManager* data = nullptr;
    if (id.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
        gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
        data = webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir,
                                               nullptr);
        g_free(data_dir);
        g_free(cache_dir);
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string scheme(kAssetScheme);
    // The asset scheme is registered here, before any view can use the context. It is marked
    // secure and CORS-enabled as well.
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &GtkBackend::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return web_context_;
}

// Returns while any living window still holds its view; expired weak entries count as having none.
// The context is released only when no view is left, and the drop timer is armed at most once.
void GtkBackend::view_released() {
    for (const auto& [label, weak] : windows_) {
        if (const auto window = weak.lock(); window && window->has_view()) return;
    }
    if (web_context_ == nullptr) return;
    g_clear_object(&web_context_);
    // The engine's code pages are given back once its last threads have ended their work.
    if (drop_timer_ == 0) drop_timer_ = g_timeout_add_seconds(kDropCodeAfterSeconds, &GtkBackend::on_drop_timer, this);
}

// Reading the process's memory map takes tens of milliseconds with the engine's libraries mapped: done by the
// async runtime's worker, never on the event loop's thread.
gboolean GtkBackend::on_drop_timer(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    // The id is cleared first because returning G_SOURCE_REMOVE ends the source, and the
    // destructor must not remove it again.
    backend->drop_timer_ = 0;
    // A window opened during the delay has rebuilt the context, so the engine's code stays.
    if (backend->web_context_ != nullptr) return G_SOURCE_REMOVE;
    (void)backend->core_.spawn([] { drop_resident_code(web_engine_libraries()); });
    return G_SOURCE_REMOVE;
}

bool GtkBackend::gpu_compositing() { return decide_gpu_compositing(); }

// The timer is removed first so it cannot fire on a destroyed backend.
GtkBackend::~GtkBackend() {
    if (drop_timer_ != 0) g_source_remove(drop_timer_);
    if (icon_) g_object_unref(icon_);
    if (web_context_) g_object_unref(web_context_);
}

base::Result<std::shared_ptr<WindowImpl>> GtkBackend::create_window(WindowConfig config) {
    // GTK starts with the first window; this fails without a display or when called from a thread
    // other than the one that started GTK.
    if (base::Status status = init_gtk(); !status) return base::Error{status.error()};
    if (!icon_loaded_) {
        const AppConfig& c = core_.config();
        // The window's icon comes from its own asset table when the config gives one, otherwise
        // from the core's assets. The load is tried once, even when it yields nullptr.
        icon_ = load_icon(c.icon_assets ? Assets(*c.icon_assets) : core_.assets(), c.default_icon);
        icon_loaded_ = true;
    }
    auto window = std::make_shared<GtkWindowImpl>(*this, core_.weak_from_this(), std::move(config));
    if (base::Status built = window->build(); !built) return base::Error{built.error()};
    // The window is registered only after a successful build. A later window with the same label
    // replaces this weak entry.
    windows_[window->label()] = window;
    return std::shared_ptr<WindowImpl>(window);
}

void GtkBackend::emit(std::string_view event, const Json& payload) {
    // The event name goes through JSON so its quotes are escaped. For example, "ready" with
    // {"a":1} gives window.__WEBSHELL__&&window.__WEBSHELL__.__deliver("ready",{"a":1}); and the
    // guard makes pages without the API ignore it.
    const std::string script = "window.__WEBSHELL__&&window.__WEBSHELL__.__deliver(" + json_text(Json(event)) + "," +
                               json_text(payload) + ");";
    for (auto it = windows_.begin(); it != windows_.end();) {
        auto window = it->second.lock();
        // Expired or closed windows are pruned while the map is iterated.
        if (!window || window->closed()) {
            it = windows_.erase(it);
            continue;
        }
        // Only views showing an asset page get events; a view navigated elsewhere gets none.
        if (window->view() && is_asset_page(webkit_web_view_get_uri(window->view())))
            webkit_web_view_evaluate_javascript(window->view(), script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        ++it;
    }
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkBackend*>(self)->serve(request);
}

// Answers a request for "webshell://localhost/<path>" from the asset table, with the content security policy.
void GtkBackend::serve(WebKitURISchemeRequest* request) {
    std::string path;
    // A request whose address fails is_asset_page gets a 404 without any lookup.
    bool ours = is_asset_page(webkit_uri_scheme_request_get_uri(request));
    if (ours) {
        gchar* unescaped = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
        if (unescaped) path = unescaped;
        g_free(unescaped);
        // "/" or an empty path serves "/index.html".
        if (path.empty() || path == "/") path = "/index.html";
    }
    auto asset = ours && !path.empty() ? core_.assets().get(path) : base::Result<Asset>(base::Error{"not found"});

    // The body lives on the heap and is owned by the GBytes, whose free function deletes it when
    // the last reference goes.
    auto* body = new std::string(asset ? std::move(asset->bytes) : std::string("not found"));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
    const char* type = asset ? asset->mime_type.c_str() : "text/plain";
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    // The content security policy is only attached to assets that were found, and only when one is
    // configured.
    if (asset && !core_.content_security_policy().empty())
        soup_message_headers_append(headers, "Content-Security-Policy", core_.content_security_policy().c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's references are dropped here; the request and the response keep whatever
    // they still need.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace webshell::detail

// The module's one entry, found by name when the module is loaded (web_module.cpp).
extern "C" webshell::detail::BackendImpl* webshell_web_backend(webshell::detail::Core* core) {
    // Creates the backend for the given core; the caller takes ownership.
    return new webshell::detail::GtkBackend(*core);  // NOLINT(cppcoreguidelines-owning-memory): the loader owns it
}
