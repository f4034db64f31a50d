// Test access to the GTK backend.
#include "gtk_testing.hpp"

#include <future>

#include "core.hpp"
#include "gtk_backend.hpp"

namespace webshell::detail::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Null once the application's core has ended.
std::shared_ptr<Core> core_of(const Window& window) { return window.impl()->core().lock(); }

// Assumes the window was made by the GTK backend.
GtkWindowImpl& gtk(const Window& window) { return static_cast<GtkWindowImpl&>(*window.impl()); }

// Runs start(promise) on the loop; the promise is kept by the loop side until it is fulfilled.
template <class T, class Start>
base::Result<T> on_loop_async(const Window& window, std::chrono::milliseconds timeout, Start start) {
    auto core = core_of(window);
    if (!core) return base::Error{"the application has ended"};
    // Shared with the loop side so that a callback can still fulfil the promise after the caller
    // has timed out and left.
    auto promise = std::make_shared<std::promise<base::Result<T>>>();
    auto future = promise->get_future();
    base::Status posted = core->post([promise, start, w = window]() mutable {
        // A window that closed before the task ran answers with an error instead of running
        // `start`.
        if (w.impl()->closed()) {
            promise->set_value(base::Error{"window closed"});
            return;
        }
        start(promise);
    });
    if (!posted) return base::Error{posted.error()};
    // On timeout the loop side keeps running, and its eventual result is dropped with the promise.
    if (future.wait_for(timeout) != std::future_status::ready) return base::Error{"timed out"};
    return future.get();
}

}  // namespace

// Succeeds at once when the view is not loading and has an address. Otherwise it waits for the
// next load-changed event that reports WEBKIT_LOAD_FINISHED.
base::Status wait_page_loaded(const Window& window, std::chrono::milliseconds timeout) {
    using Promise = std::promise<base::Result<bool>>;
    auto r = on_loop_async<bool>(window, timeout, [w = window](std::shared_ptr<Promise> promise) {
        WebKitWebView* view = gtk(w).view();
        if (view == nullptr) {
            promise->set_value(base::Error{"the window holds no page"});
            return;
        }
        if (!webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view)) {
            promise->set_value(true);
            return;
        }
        // The promise is held on the heap for the signal handler; the destroy notify deletes it
        // when the handler is disconnected.
        auto* held = new std::shared_ptr<Promise>(std::move(promise));
        g_signal_connect_data(
            view, "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                auto& p = *static_cast<std::shared_ptr<Promise>*>(data);
                if (event == WEBKIT_LOAD_FINISHED && p) {
                    p->set_value(true);
                    // Resetting the pointer means later loads do not set the promise a second
                    // time.
                    p.reset();
                }
            }),
            held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Promise>*>(data); },
            GConnectFlags{});
    });
    if (!r) return base::Error{r.error()};
    return {};
}

base::Result<Json> run_page_script(const Window& window, const std::string& body, const Json& args,
                                   std::chrono::milliseconds timeout) {
    using Promise = std::promise<base::Result<Json>>;
    // The body runs as an async function with argsJson as its parameter. For example, body "return
    // args.x + 1;" with args {"x":2} yields 3.
    const std::string wrapped = "const args = JSON.parse(argsJson);\n" + body;
    const std::string args_json = args.dump();
    return on_loop_async<Json>(window, timeout, [w = window, wrapped, args_json](std::shared_ptr<Promise> promise) {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "argsJson", "s", args_json.c_str());
        GVariant* arguments = g_variant_dict_end(&dict);
        webkit_web_view_call_async_javascript_function(
            gtk(w).view(), wrapped.c_str(), static_cast<gssize>(wrapped.size()), arguments, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // Owning the heap pointer here frees it on every return path.
                std::unique_ptr<std::shared_ptr<Promise>> p(static_cast<std::shared_ptr<Promise>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    (*p)->set_value(base::Error{error ? error->message : "script failed"});
                    if (error) g_error_free(error);
                    return;
                }
                Json out;
                if (!jsc_value_is_undefined(value)) {
                    gchar* json = jsc_value_to_json(value, 0);
                    // Parsed without exceptions; text that fails to parse gives a discarded value.
                    // An undefined result stays a null Json.
                    out = json ? Json::parse(json, nullptr, false) : Json();
                    g_free(json);
                }
                g_object_unref(value);
                (*p)->set_value(std::move(out));
            },
            new std::shared_ptr<Promise>(std::move(promise)));
    });
}

base::Status load_uri(const Window& window, const std::string& uri) {
    auto core = core_of(window);
    if (!core) return base::Error{"the application has ended"};
    // The lambda captures by reference, so the call must have run it before it returns.
    return core->post_and_wait("load_uri", [&] { webkit_web_view_load_uri(gtk(window).view(), uri.c_str()); });
}

base::Status iconify(const Window& window) {
    auto core = core_of(window);
    if (!core) return base::Error{"the application has ended"};
    return core->post_and_wait("iconify", [&] { gtk_window_iconify(gtk(window).gtk_window()); });
}

base::Result<bool> holds_page(const Window& window) {
    auto core = core_of(window);
    if (!core) return base::Error{"the application has ended"};
    bool holds = false;
    // `holds` is only written on the loop thread and read here after the call has finished.
    base::Status status = core->post_and_wait("holds_page", [&] { holds = gtk(window).has_view(); });
    if (!status) return base::Error{status.error()};
    return holds;
}

// Reports whether the window ended up closed, since its delete handler may keep it open.
base::Result<bool> request_close(const Window& window) {
    auto core = core_of(window);
    if (!core) return base::Error{"the application has ended"};
    bool gone = false;
    base::Status status = core->post_and_wait("request_close", [&] {
        if (!window.impl()->closed()) {
            // What the window manager's close request turns into.
            GtkWidget* widget = GTK_WIDGET(gtk(window).gtk_window());
            // A synthetic delete event is sent through GTK's own dispatch, so the window's delete
            // handler decides as it would for a real close request.
            GdkEvent* event = gdk_event_new(GDK_DELETE);
            // The event holds its own reference to the GdkWindow, which gdk_event_free releases.
            event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
            event->any.send_event = TRUE;
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
        gone = window.impl()->closed();
    });
    if (!status) return base::Error{status.error()};
    return gone;
}

}  // namespace webshell::detail::testing
