// The desktop tray: a StatusNotifierItem with a dbusmenu menu while a StatusNotifierWatcher is on the session
// bus, the XEmbed icon otherwise. The bus objects are exported once; the item registers with every watcher that
// appears, and the XEmbed icon stands in whenever there is none (or the bus cannot be had at all).
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "tray/dbusmenu.hpp"
#include "tray/popup_menu.hpp"
#include "tray/status_notifier.hpp"
#include "tray/tray_loop.hpp"
#include "tray/tray_model.hpp"
#include "tray/xembed.hpp"
#include "webshell/tray.hpp"

namespace webshell {
namespace tray_detail {
namespace {

using namespace std::chrono_literals;

// Timeout for the RegisterStatusNotifierItem call; a watcher that does not answer in time fails
// the call, and on_registered then falls back to the XEmbed icon.
constexpr int kRegisterTimeoutMs = 5000;
// Makes each exported item's bus name unique within the process. It is atomic because cores on
// different contexts may export concurrently.
std::atomic<unsigned> next_item_number{1};

// g_strcmp0 treats a null name as unequal to any expected string.
bool is(const gchar* name, const char* expected) { return g_strcmp0(name, expected) == 0; }

// Everything of one tray that lives on the event loop. The public handle only edits the model and posts.
class DesktopTrayCore : public std::enable_shared_from_this<DesktopTrayCore> {
public:
    // The core's own context reference, dropped in the destructor, keeps the context alive for as
    // long as any callback can reach the core.
    DesktopTrayCore(TrayOptions options, TrayHandlers handlers, GMainContext* context)
        : box(std::move(options)),
          context(g_main_context_ref(context != nullptr ? context : g_main_context_default())),
          handlers_(std::move(handlers)) {}
    ~DesktopTrayCore() { g_main_context_unref(context); }

    // Shared with the public handle, which edits it from its own thread; the event loop reads it
    // and applies menu choices to it.
    TrayModelBox box;
    GMainContext* const context;
    // Written on the event loop and read by the handle's status() and rect() from other threads,
    // hence atomic.
    std::atomic<TrayHost> host{TrayHost::None};
    std::atomic<bool> embedded{false};

    // Event-loop side.
    void start();
    // Runs on the core's context. Afterwards every pending GLib callback finds closed_ set, and
    // the holds given to GLib are released so the core can be freed.
    void stop();
    void show(const TrayChange& change);
    // Geometry is known only while the XEmbed icon is the host; otherwise nullopt.
    std::optional<Rect> rect() const { return xembed_ && host == TrayHost::XEmbed ? xembed_->rect() : std::nullopt; }

private:
    // Callback data for GLib: keeps the core alive while GLib may still call back.
    struct Ref {
        std::shared_ptr<DesktopTrayCore> core;
    };
    gpointer hold() { return new Ref{shared_from_this()}; }
    static void release(gpointer data) { delete static_cast<Ref*>(data); }
    // Borrows the core without freeing, for callbacks that fire many times.
    static DesktopTrayCore& of(gpointer data) { return *static_cast<Ref*>(data)->core; }

    void export_objects();
    void try_register();
    void use_xembed();
    void set_host(TrayHost now, bool shown) {
        host = now;
        embedded = shown;
    }
    void menu_chosen(std::size_t index);
    void icon_clicked(const TrayIconEvent& event);
    PopupMenu* popup_menu();
    void hovered(std::optional<PhysicalPosition> at);
    void emit(const char* path, const char* interface, const char* signal, GVariant* parameters);

    static void on_bus(GObject* source, GAsyncResult* result, gpointer data);
    static void on_registered(GObject* source, GAsyncResult* result, gpointer data);
    static void on_name_acquired(GDBusConnection* bus, const gchar* name, gpointer data);
    static void on_name_lost(GDBusConnection* bus, const gchar* name, gpointer data);
    static void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer data);
    static void on_watcher_vanished(GDBusConnection* bus, const gchar* name, gpointer data);
    static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* name, GError** error, gpointer data);
    static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* name, GError** error, gpointer data);

    TrayHandlers handlers_;
    // Set by stop(); each entry point that changes state checks it, so callbacks already queued
    // when the tray stops do nothing.
    bool closed_ = false;
    // Cancels only an outstanding RegisterStatusNotifierItem call; the bus lookup in start() is
    // not tied to it.
    GCancellable* cancellable_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* item_node_ = nullptr;
    GDBusNodeInfo* menu_node_ = nullptr;
    // GLib ids, where 0 means not registered or already torn down; stop() and emit() rely on that.
    guint item_registration_ = 0;
    guint menu_registration_ = 0;
    guint name_owner_ = 0;
    guint watcher_watch_ = 0;
    std::string bus_name_;
    // try_register needs both flags, so whichever of the name and watcher callbacks arrives second
    // triggers the registration call.
    bool name_acquired_ = false;
    bool watcher_present_ = false;
    // Set only after a watcher accepted the item. While it is set use_xembed does nothing, so
    // losing the name or the watcher clears it before falling back.
    bool registered_ = false;
    std::unique_ptr<PopupMenu> menu_;  // made on the first right click that the icon shows itself
    std::unique_ptr<PopupTooltip> tooltip_;  // made when the pointer first rests on the XEmbed icon
    // Last pointer position over the XEmbed icon, kept so that a tooltip change can reshow the
    // tooltip where it is.
    std::optional<PhysicalPosition> hovered_at_;
    std::unique_ptr<XEmbedIcon> xembed_;
};

void DesktopTrayCore::start() {
    // With the core's context as thread default for this scope, GIO delivers on_bus on that
    // context's loop.
    ThreadDefaultContext scope(context);
    cancellable_ = g_cancellable_new();
    // Not cancellable: GIO shares one connection attempt among all who ask for the bus at the same time, so
    // cancelling ours would fail theirs too. A tray stopped meanwhile just lets the answer go.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &DesktopTrayCore::on_bus, hold());
}

void DesktopTrayCore::on_bus(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    // Adopts the Ref that start() handed to GLib, so the core reference is dropped when this
    // callback returns, whatever the outcome.
    const std::unique_ptr<Ref> ref(static_cast<Ref*>(data));
    DesktopTrayCore& self = *ref->core;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    g_clear_error(&error);
    // A tray stopped while the lookup was pending just drops the connection it was given.
    if (self.closed_) {
        if (bus != nullptr) g_object_unref(bus);
        return;
    }
    if (bus == nullptr) {
        self.use_xembed();
        return;
    }
    // bus_ takes over the reference from g_bus_get_finish; stop() releases it.
    self.bus_ = bus;
    self.export_objects();
}

void DesktopTrayCore::export_objects() {
    ThreadDefaultContext scope(context);
    // set_property is left null in both vtables, so no property can be set over the bus.
    static const GDBusInterfaceVTable item_vtable{&on_item_call, &on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{&on_menu_call, &on_menu_property, nullptr, {}};
    item_node_ = g_dbus_node_info_new_for_xml(status_notifier_introspection(), nullptr);
    menu_node_ = g_dbus_node_info_new_for_xml(dbusmenu_introspection(), nullptr);
    // Each object gets its own hold(), which GLib releases through release once the object is
    // unregistered.
    item_registration_ = g_dbus_connection_register_object(bus_, kItemPath, item_node_->interfaces[0], &item_vtable,
                                                           hold(), &release, nullptr);
    menu_registration_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_node_->interfaces[0], &menu_vtable,
                                                           hold(), &release, nullptr);
    if (item_registration_ == 0 || menu_registration_ == 0) {
        // Another tray of this process holds the paths: this one can only be an XEmbed icon.
        use_xembed();
        return;
    }
    // Example: process 4242 exporting its first item gets "org.kde.StatusNotifierItem-4242-1"; the
    // counter advances only for trays whose objects were exported.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                std::to_string(next_item_number.fetch_add(1));
    // DO_NOT_QUEUE makes GLib report on_name_lost at once, instead of queueing, when another
    // connection owns the name.
    name_owner_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                               &on_name_acquired, &on_name_lost, hold(), &release);
    // on_watcher_appeared fires for a watcher present now and for any that appears later, so the
    // item registers again after a watcher restarts.
    watcher_watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &on_watcher_appeared, &on_watcher_vanished, hold(), &release);
}

void DesktopTrayCore::on_name_acquired(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer data) {
    DesktopTrayCore& self = of(data);
    self.name_acquired_ = true;
    self.try_register();
}

void DesktopTrayCore::on_name_lost(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer data) {
    DesktopTrayCore& self = of(data);
    self.name_acquired_ = false;
    // Cleared first because use_xembed returns early while registered_ is set.
    self.registered_ = false;
    self.use_xembed();
}

void DesktopTrayCore::on_watcher_appeared(GDBusConnection* /*bus*/, const gchar* /*name*/, const gchar* /*owner*/,
                                          gpointer data) {
    DesktopTrayCore& self = of(data);
    self.watcher_present_ = true;
    self.try_register();
}

void DesktopTrayCore::on_watcher_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer data) {
    DesktopTrayCore& self = of(data);
    self.watcher_present_ = false;
    // Cleared so use_xembed can bring the icon back; it stands in until a new watcher accepts the
    // item.
    self.registered_ = false;
    self.use_xembed();
}

void DesktopTrayCore::try_register() {
    // Called again each time one of the two conditions becomes true, so a missing condition only
    // defers the call.
    if (closed_ || !name_acquired_ || !watcher_present_) return;
    ThreadDefaultContext scope(context);
    // NO_AUTO_START keeps the call from starting a watcher by D-Bus activation; only the watcher
    // already seen by on_watcher_appeared answers.
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kRegisterTimeoutMs, cancellable_, &on_registered, hold());
}

void DesktopTrayCore::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    // Adopts the Ref from try_register.
    const std::unique_ptr<Ref> ref(static_cast<Ref*>(data));
    DesktopTrayCore& self = *ref->core;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (reply != nullptr) g_variant_unref(reply);
    // Cancellation comes only from stop(), so a cancelled call changes nothing.
    if (self.closed_ || cancelled) return;
    // A watcher that vanished while the call was in flight makes even a success reply stale, so it
    // is handled like a failure.
    if (reply == nullptr || !self.watcher_present_) {
        self.use_xembed();
        return;
    }
    self.registered_ = true;
    // The XEmbed icon is hidden but kept, so it can be shown again if the watcher goes away.
    if (self.xembed_) self.xembed_->set_visible(false);
    self.set_host(TrayHost::StatusNotifier, true);
}

void DesktopTrayCore::use_xembed() {
    // While a watcher holds the item, the StatusNotifier host has priority and no XEmbed icon is
    // shown.
    if (closed_ || registered_) return;
    if (!xembed_) {
        // The icon is built once, from the model as it is now; later edits reach it through
        // show().
        box.read([&](const TrayModel& model) {
            xembed_ = std::make_unique<XEmbedIcon>(
                model, context,
                [this](const TrayIconEvent& event) {
                    icon_clicked(event);
                    // The menu opens when the right button is let go: until then the button's grab is the icon's.
                    if (event.button == MouseButton::Right && event.state == MouseButtonState::Up) {
                        if (PopupMenu* menu = popup_menu()) menu->popup();
                    }
                },
                [this](bool shown) {
                    // Embedding reports count only while XEmbed is the chosen host; a hidden icon
                    // under a StatusNotifier host leaves embedded alone.
                    if (host == TrayHost::XEmbed) embedded = shown;
                },
                [this](std::optional<PhysicalPosition> at) { hovered(at); });
        });
    }
    // An icon that could not connect leaves the tray with no host, reported as None.
    if (!xembed_->connected()) {
        set_host(TrayHost::None, false);
        return;
    }
    xembed_->set_visible(true);
    // embedded starts from the icon's own state and is then kept up by the callback above.
    set_host(TrayHost::XEmbed, xembed_->embedded());
}

PopupMenu* DesktopTrayCore::popup_menu() {
    if (!menu_) {
        // The menu copies the items when it is made and then follows them through update() calls
        // from show().
        const auto items = box.read([](const TrayModel& model) { return model.items; });
        // Null when GTK cannot be had; menu_ then stays empty and the next right click tries
        // again.
        menu_ = make_popup_menu(items, [this](std::size_t index) { menu_chosen(index); });
    }
    return menu_.get();
}

// The XEmbed icon shows its tooltip itself (a StatusNotifier host shows the item's).
void DesktopTrayCore::hovered(std::optional<PhysicalPosition> at) {
    // Stored before the early return, so a later tooltip change knows whether the pointer is still
    // over the icon.
    hovered_at_ = at;
    if (!at) {
        if (tooltip_) tooltip_->hide();
        return;
    }
    // If no tooltip can be made, tooltip_ stays null and the next hover tries again.
    if (!tooltip_) tooltip_ = make_popup_tooltip();
    if (tooltip_) tooltip_->show(box.read([](const TrayModel& model) { return model.tooltip; }), at->x, at->y);
}

void DesktopTrayCore::stop() {
    // Set first so that callbacks GLib still dispatches during the teardown below return early.
    closed_ = true;
    if (cancellable_ != nullptr) {
        // on_registered then sees CANCELLED and returns without touching state.
        g_cancellable_cancel(cancellable_);
        g_clear_object(&cancellable_);
    }
    // Unwatching, unowning and unregistering make GLib drop their Ref holds through release, which
    // is what lets the core be destroyed.
    if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
    if (name_owner_ != 0) g_bus_unown_name(name_owner_);
    // Unregistered while bus_ is still held, since unregistering needs the connection; the node
    // infos are freed only after that.
    if (item_registration_ != 0) g_dbus_connection_unregister_object(bus_, item_registration_);
    if (menu_registration_ != 0) g_dbus_connection_unregister_object(bus_, menu_registration_);
    watcher_watch_ = name_owner_ = item_registration_ = menu_registration_ = 0;
    g_clear_object(&bus_);
    if (item_node_ != nullptr) g_dbus_node_info_unref(std::exchange(item_node_, nullptr));
    if (menu_node_ != nullptr) g_dbus_node_info_unref(std::exchange(menu_node_, nullptr));
    // Widgets are released here on the event loop's thread, and host goes back to None.
    xembed_.reset();
    menu_.reset();
    tooltip_.reset();
    set_host(TrayHost::None, false);
}

void DesktopTrayCore::emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    // Before export, after a failed export or after stop() there is no object to signal from; a
    // floating parameters value is sunk and freed so it does not leak.
    if (bus_ == nullptr || item_registration_ == 0) {
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    // A null destination broadcasts the signal, and GLib consumes a floating parameters value.
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, parameters, nullptr);
}

void DesktopTrayCore::show(const TrayChange& change) {
    // Changes posted before stop() but run after it are dropped.
    if (closed_) return;
    switch (change.what) {
        case TrayChange::What::Item: {
            // The signal goes out whether or not the popup menu exists, for hosts that show the
            // dbusmenu themselves.
            emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                 box.read([&](const TrayModel& model) { return dbusmenu_items_updated(model, change.index); }));
            if (menu_) {
                // The item is copied out by value before update() runs outside the read.
                const auto item = box.read([&](const TrayModel& model) { return model.items[change.index]; });
                menu_->update(change.index, item);
            }
            break;
        }
        case TrayChange::What::Tooltip:
            emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
            if (hovered_at_) hovered(hovered_at_);  // a shown tooltip takes the new text
            break;
        case TrayChange::What::Icon:
            emit(kItemPath, kItemInterface, "NewIcon", nullptr);
            // A hidden XEmbed icon is redrawn too, so it is current if it becomes the host again.
            if (xembed_) box.read([&](const TrayModel& model) { xembed_->show_icon(model); });
            break;
    }
}

void DesktopTrayCore::menu_chosen(std::size_t index) {
    // choose() applies the choice to the model and returns the item's id, or nothing when the
    // index cannot be chosen; in that case no signal is sent and no handler runs.
    const auto id = box.choose(index);
    if (!id) return;
    // Called directly, not posted, because this already runs on the event loop.
    show({TrayChange::What::Item, index});  // a check item has a new mark
    // The handler runs only after the model and the hosts reflect the choice.
    if (handlers_.on_menu) handlers_.on_menu(TrayMenuEvent{*id});
}

void DesktopTrayCore::icon_clicked(const TrayIconEvent& event) {
    if (handlers_.on_icon) handlers_.on_icon(event);
}

void DesktopTrayCore::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    DesktopTrayCore& self = of(data);
    // Every method gets an empty success reply before any handler runs, so a slow handler does not
    // delay the host.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A stopped core still answers but acts on nothing.
    if (self.closed_) return;
    const auto click = status_notifier_click(method, parameters);
    if (!click) return;  // Scroll
    self.icon_clicked(*click);
    // A host that does not show the dbusmenu itself asks the item to show its menu.
    if (click->button == MouseButton::Right) {
        if (PopupMenu* menu = self.popup_menu()) menu->popup();
    }
}

GVariant* DesktopTrayCore::on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                            const gchar* name, GError** error, gpointer data) {
    // status_notifier_property gives a new value, or null for a name it does not know.
    GVariant* value = of(data).box.read([&](const TrayModel& model) { return status_notifier_property(model, name); });
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

void DesktopTrayCore::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    DesktopTrayCore& self = of(data);
    GError* error = nullptr;
    GVariant* reply = nullptr;
    // Chosen indices are collected and acted on only after the reply is sent, so handlers never
    // delay the host's call.
    std::vector<std::size_t> chosen;

    if (is(method, "GetLayout")) {
        gint32 parent = 0;
        gint32 depth = 0;
        const gchar** names = nullptr;
        // "^a&s" borrows the strings from parameters, so only the array itself is freed with
        // g_free.
        g_variant_get(parameters, "(ii^a&s)", &parent, &depth, &names);
        reply = self.box.read(
            [&](const TrayModel& model) { return dbusmenu_get_layout(model, parent, depth, names, &error); });
        g_free(names);
    } else if (is(method, "GetGroupProperties")) {
        GVariant* ids = nullptr;
        const gchar** names = nullptr;
        g_variant_get(parameters, "(@ai^a&s)", &ids, &names);
        // "@ai" takes a reference on ids, which is dropped below; the names are again borrowed.
        reply = self.box.read([&](const TrayModel& model) { return dbusmenu_get_group_properties(model, ids, names); });
        g_variant_unref(ids);
        g_free(names);
    } else if (is(method, "GetProperty")) {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        reply = self.box.read([&](const TrayModel& model) { return dbusmenu_get_property(model, id, name, &error); });
    } else if (is(method, "Event")) {
        gint32 id = 0;
        const gchar* event = nullptr;
        // The null pointers skip the event's data and timestamp fields.
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        const auto index = self.box.read([&](const TrayModel& model) { return dbusmenu_index(model, id); });
        // Id 0 is accepted without choosing anything; any other unknown id is an INVALID_ARGS
        // error. Example: Event(3, "clicked") for the item with dbusmenu id 3 queues its index,
        // while Event(3, "hovered") replies and chooses nothing.
        if (index || id == 0) {
            reply = g_variant_new("()");
            if (index && is(event, "clicked")) chosen.push_back(*index);
        } else {
            g_set_error(&error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
        }
    } else if (is(method, "EventGroup")) {
        GVariantBuilder unknown;
        g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        gint32 id = 0;
        const gchar* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            const auto index = self.box.read([&](const TrayModel& model) { return dbusmenu_index(model, id); });
            // Unknown ids do not fail the group: they go back in the reply's list while the known
            // ones are still processed.
            if (!index && id != 0) g_variant_builder_add(&unknown, "i", id);
            if (index && is(event, "clicked")) chosen.push_back(*index);
        }
        g_variant_iter_free(events);
        reply = g_variant_new("(ai)", &unknown);
    } else if (is(method, "AboutToShow")) {
        // False tells the host the layout needs no refresh before the menu is shown.
        reply = g_variant_new("(b)", FALSE);
    } else if (is(method, "AboutToShowGroup")) {
        // Two empty lists: no menu needs an update and no id was unknown.
        reply = g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                              g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0));
    } else {
        g_set_error(&error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }

    if (reply != nullptr) {
        // GLib consumes the floating reply.
        g_dbus_method_invocation_return_value(invocation, reply);
    } else {
        g_dbus_method_invocation_return_gerror(invocation, error);
    }
    g_clear_error(&error);
    // The reply is sent even after stop(); only the choices are dropped.
    if (self.closed_) return;
    for (const std::size_t index : chosen) self.menu_chosen(index);
}

GVariant* DesktopTrayCore::on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                            const gchar* name, GError** error, gpointer /*data*/) {
    // The menu object's properties do not depend on tray state, hence data goes unused.
    GVariant* value = dbusmenu_object_property(name);
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

class DesktopTray final : public Tray {
public:
    explicit DesktopTray(std::shared_ptr<DesktopTrayCore> core) : core_(std::move(core)) {}
    ~DesktopTray() override {
        // The handle never touches core state directly; stop() runs on the core's context, and the
        // lambda's copy of core_ keeps the core alive until it has run.
        post_or_run_if_idle(core_->context, [core = core_] { core->stop(); });
    }

    base::Status set_checked(std::string_view id, bool checked) override {
        return apply(core_->box.set_checked(id, checked));
    }
    base::Status set_text(std::string_view id, std::string_view text) override {
        return apply(core_->box.set_text(id, text));
    }
    base::Status set_enabled(std::string_view id, bool enabled) override {
        return apply(core_->box.set_enabled(id, enabled));
    }
    base::Status set_tooltip(std::string_view text) override { return apply(core_->box.set_tooltip(text)); }
    base::Status set_icon(TrayIconImage image) override { return apply(core_->box.set_icon(std::move(image))); }
    base::Status set_icon_name(std::string_view name) override { return apply(core_->box.set_icon_name(name)); }

    std::vector<TrayMenuItem> menu() const override {
        return core_->box.read([](const TrayModel& model) { return model.items; });
    }

    base::Result<std::optional<Rect>> rect() const override {
        // Checked on the caller's thread, so trays not shown as XEmbed answer without a round trip
        // through the loop.
        if (core_->host != TrayHost::XEmbed) return std::optional<Rect>{};
        // The answer lives in a shared_ptr the lambda also owns, so a run after the 2 s wait has
        // given up still writes into live memory.
        auto answer = std::make_shared<std::optional<Rect>>();
        auto asked = run_and_wait(core_->context, [core = core_, answer] { *answer = core->rect(); }, 2s);
        if (!asked) return base::Error{asked.error()};
        return *answer;
    }

    // Two separate atomic loads, so the pair can straddle a set_host.
    TrayStatus status() const override { return {core_->host.load(), core_->embedded.load()}; }

private:
    // An edit is an error, an empty change that posts nothing, or a change that is posted to the
    // loop, where show() signals hosts and updates popups.
    base::Status apply(TrayModelBox::Edit edit) {
        if (!edit) return base::Error{edit.error()};
        if (*edit) post(core_->context, [core = core_, change = **edit] { core->show(change); });
        return {};
    }

    std::shared_ptr<DesktopTrayCore> core_;
};

}  // namespace
}  // namespace tray_detail

base::Result<std::shared_ptr<Tray>> create_desktop_tray(TrayOptions options, TrayHandlers handlers,
                                                        GMainContext* context) {
    // An invalid set of options creates no core and touches no bus.
    if (auto valid = tray_detail::validate(options); !valid) return base::Error{valid.error()};
    auto core = std::make_shared<tray_detail::DesktopTrayCore>(std::move(options), std::move(handlers), context);
    // start() runs later on the context's loop. Until then edits only change the model, and the
    // shows they post find no bus and no icon.
    tray_detail::post(core->context, [core] { core->start(); });
    return std::shared_ptr<Tray>(std::make_shared<tray_detail::DesktopTray>(std::move(core)));
}

}  // namespace webshell
