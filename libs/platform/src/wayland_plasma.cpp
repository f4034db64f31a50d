#include "wayland_plasma.hpp"

#include <wayland-client.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "desktop_rules.hpp"
#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "plasma-window-management-client-protocol.h"
#include "session_bus.hpp"
#include "wayland_connection.hpp"

namespace platform::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The newest versions whose events we handle.
constexpr std::uint32_t kWindowManagementVersion = 16;
// Idle notifications arrive once input has stopped for this long: below it the idle time reads 0, from it on
// exactly. Every idle threshold the program uses is at least this long.
constexpr std::chrono::seconds kIdleNotifyAfter{10};

constexpr std::uint32_t kStateActive = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
constexpr std::uint32_t kStateFullscreen = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_FULLSCREEN;

class PlasmaDesktop final : public Desktop {
public:
    explicit PlasmaDesktop(const PlasmaDesktopOptions& options)
        : options_(options), connection_(options.display), thread_([this] { run(); }) {}

    ~PlasmaDesktop() override {
        connection_.stop();
        thread_.join();
    }

    PlasmaDesktop(const PlasmaDesktop&) = delete;
    PlasmaDesktop& operator=(const PlasmaDesktop&) = delete;

    // True once the compositor has listed its globals and windows and offers the window list; false when it
    // does not, or does not answer in time.
    bool offers_window_list() {
        std::unique_lock lock(mutex_);
        probed_.wait_for(lock, options_.probe_timeout, [this] { return probe_.has_value(); });
        return probe_.value_or(false);
    }

    std::optional<ForegroundWindow> foreground_window() override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(active_);
        if (it == windows_.end()) return std::nullopt;
        return ForegroundWindow{it->first, it->second.pid};
    }

    std::uint32_t window_process_id(WindowId window) override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(window);
        return it == windows_.end() ? 0 : it->second.pid;
    }

    // Wayland windows have no class: the application id stands in for it.
    std::optional<std::string> window_class(WindowId window) override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(window);
        if (it == windows_.end()) return std::nullopt;
        return window_class_text(it->second.app_id);
    }

    std::optional<Rect> window_rect(WindowId window) override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(window);
        if (it == windows_.end()) return std::nullopt;
        return it->second.rect;
    }

    // The compositor tells which windows are full screen but not where its outputs are: a full-screen window's
    // monitor is the rectangle it fills. Other windows cover no monitor, so none is given for them.
    std::optional<MonitorInfo> nearest_monitor(WindowId window) override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(window);
        if (it == windows_.end() || !it->second.rect || (it->second.state & kStateFullscreen) == 0)
            return std::nullopt;
        return MonitorInfo{*it->second.rect, *it->second.rect};
    }

    void for_each_child_window(WindowId /*window*/, const std::function<bool(WindowId)>& /*visit*/) override {}

    bool notification_busy() override {
        {
            std::lock_guard lock(mutex_);
            const auto it = windows_.find(active_);
            if (it != windows_.end() && (it->second.state & kStateFullscreen) != 0) return true;
        }
        return bus_.idle_inhibited();
    }

    std::uint64_t idle_seconds() override {
        std::lock_guard lock(mutex_);
        if (!idle_since_) return 0;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *idle_since_).count());
    }

    bool session_locked() override { return bus_.locked(); }

private:
    // What the compositor told of one window; guarded by mutex_.
    struct WindowInfo {
        std::uint32_t pid = 0;
        std::string app_id;
        std::uint32_t state = 0;
        std::optional<Rect> rect;
    };

    // A window's proxy, used by the event thread only.
    struct Handle {
        PlasmaDesktop* self = nullptr;
        WindowId id = 0;
        org_kde_plasma_window* proxy = nullptr;
    };

    // The proxies of one connection, used by the event thread only.
    struct Globals {
        wl_registry* registry = nullptr;
        org_kde_plasma_window_management* manager = nullptr;
        std::uint32_t manager_name = 0;
        wl_seat* seat = nullptr;
        ext_idle_notifier_v1* notifier = nullptr;
        org_kde_kwin_idle* kwin_idle = nullptr;
        ext_idle_notification_v1* notification = nullptr;
        org_kde_kwin_idle_timeout* kwin_timeout = nullptr;
        std::map<WindowId, std::unique_ptr<Handle>> windows;
    };

    void run() {
        bool first = true;
        for (;;) {
            const bool stopped = session(first);
            if (first) settle_probe(false);
            first = false;
            forget_everything();
            if (stopped || connection_.wait_for_stop(options_.reconnect_delay)) return;
        }
    }

    // One connection, from connecting until it is lost or we are told to stop. True when told to stop, or when
    // the first connection has no window list (nobody will ask again).
    bool session(bool first) {
        if (!connection_.connect()) return false;
        Globals globals;
        globals_ = &globals;
        const bool stopped = serve(globals, first);
        release(globals);
        globals_ = nullptr;
        connection_.disconnect();
        return stopped;
    }

    bool serve(Globals& globals, bool first) {
        using Result = WaylandConnection::Result;
        globals.registry = wl_display_get_registry(connection_.display());
        wl_registry_add_listener(globals.registry, &kRegistryListener, this);
        const auto deadline = Clock::now() + options_.probe_timeout;
        // The first round trip lists the globals; the second brings the windows and their state.
        for (int i = 0; i < 2; ++i) {
            const Result result = connection_.roundtrip(first ? std::optional(deadline) : std::nullopt);
            if (result == Result::stopped) return true;
            if (result != Result::done) return false;
            if (i == 0) bind_idle(globals);
        }
        if (first) {
            settle_probe(globals.manager != nullptr);
            if (globals.manager == nullptr) return true;
        }
        return connection_.dispatch_until([] { return false; }) == Result::stopped;
    }

    void settle_probe(bool offered) {
        std::lock_guard lock(mutex_);
        if (probe_) return;
        probe_ = offered;
        probed_.notify_all();
    }

    void forget_everything() {
        std::lock_guard lock(mutex_);
        windows_.clear();
        active_ = 0;
        idle_since_.reset();
    }

    void release(Globals& globals) {
        for (auto& [id, handle] : globals.windows) destroy_window_proxy(handle->proxy);
        globals.windows.clear();
        if (globals.notification != nullptr) ext_idle_notification_v1_destroy(globals.notification);
        if (globals.kwin_timeout != nullptr) org_kde_kwin_idle_timeout_release(globals.kwin_timeout);
        if (globals.notifier != nullptr) ext_idle_notifier_v1_destroy(globals.notifier);
        if (globals.kwin_idle != nullptr) org_kde_kwin_idle_destroy(globals.kwin_idle);
        if (globals.seat != nullptr) wl_seat_destroy(globals.seat);
        if (globals.manager != nullptr) org_kde_plasma_window_management_destroy(globals.manager);
        if (globals.registry != nullptr) wl_registry_destroy(globals.registry);
        globals = Globals{};
    }

    static void destroy_window_proxy(org_kde_plasma_window* proxy) {
        // The request that tells the compositor came with version 4; before it the proxy is only dropped here.
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(proxy)) >= ORG_KDE_PLASMA_WINDOW_DESTROY_SINCE_VERSION)
            org_kde_plasma_window_destroy(proxy);
        else
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
    }

    // The session's standard idle notification when offered, else KWin's own.
    void bind_idle(Globals& globals) {
        if (globals.seat == nullptr) return;
        const auto timeout_ms = static_cast<std::uint32_t>(std::chrono::milliseconds(kIdleNotifyAfter).count());
        if (globals.notifier != nullptr) {
            globals.notification = ext_idle_notifier_v1_get_idle_notification(globals.notifier, timeout_ms, globals.seat);
            ext_idle_notification_v1_add_listener(globals.notification, &kIdleNotificationListener, this);
        } else if (globals.kwin_idle != nullptr) {
            globals.kwin_timeout = org_kde_kwin_idle_get_idle_timeout(globals.kwin_idle, globals.seat, timeout_ms);
            org_kde_kwin_idle_timeout_add_listener(globals.kwin_timeout, &kKwinIdleListener, this);
        }
    }

    void on_global(std::uint32_t name, const char* interface, std::uint32_t version) {
        Globals& g = *globals_;
        if (std::strcmp(interface, org_kde_plasma_window_management_interface.name) == 0 && g.manager == nullptr) {
            g.manager = static_cast<org_kde_plasma_window_management*>(
                wl_registry_bind(g.registry, name, &org_kde_plasma_window_management_interface,
                                 std::min(version, kWindowManagementVersion)));
            g.manager_name = name;
            org_kde_plasma_window_management_add_listener(g.manager, &kManagerListener, this);
        } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && g.seat == nullptr) {
            g.seat = static_cast<wl_seat*>(wl_registry_bind(g.registry, name, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 && g.notifier == nullptr) {
            g.notifier = static_cast<ext_idle_notifier_v1*>(
                wl_registry_bind(g.registry, name, &ext_idle_notifier_v1_interface, 1));
        } else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0 && g.kwin_idle == nullptr) {
            g.kwin_idle =
                static_cast<org_kde_kwin_idle*>(wl_registry_bind(g.registry, name, &org_kde_kwin_idle_interface, 1));
        }
    }

    // The window list was withdrawn: its windows are no longer told about.
    void on_global_remove(std::uint32_t name) {
        Globals& g = *globals_;
        if (g.manager == nullptr || name != g.manager_name) return;
        for (auto& [id, handle] : g.windows) destroy_window_proxy(handle->proxy);
        g.windows.clear();
        org_kde_plasma_window_management_destroy(g.manager);
        g.manager = nullptr;
        std::lock_guard lock(mutex_);
        windows_.clear();
        active_ = 0;
    }

    void track_window(org_kde_plasma_window* proxy) {
        if (proxy == nullptr) return;
        auto handle = std::make_unique<Handle>(Handle{this, ++last_id_, proxy});
        org_kde_plasma_window_add_listener(proxy, &kWindowListener, handle.get());
        {
            std::lock_guard lock(mutex_);
            windows_.emplace(handle->id, WindowInfo{});
        }
        globals_->windows.emplace(handle->id, std::move(handle));
    }

    void on_window_state(WindowId id, std::uint32_t state) {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(id);
        if (it == windows_.end()) return;
        it->second.state = state;
        if ((state & kStateActive) != 0)
            active_ = id;
        else if (active_ == id)
            active_ = 0;
    }

    template <typename Change>
    void change_window(WindowId id, Change change) {
        std::lock_guard lock(mutex_);
        if (const auto it = windows_.find(id); it != windows_.end()) change(it->second);
    }

    void on_unmapped(WindowId id) {
        {
            std::lock_guard lock(mutex_);
            windows_.erase(id);
            if (active_ == id) active_ = 0;
        }
        const auto it = globals_->windows.find(id);
        if (it == globals_->windows.end()) return;
        destroy_window_proxy(it->second->proxy);
        globals_->windows.erase(it);
    }

    void on_idle(bool idle) {
        std::lock_guard lock(mutex_);
        if (idle)
            idle_since_ = Clock::now() - kIdleNotifyAfter;
        else
            idle_since_.reset();
    }

    static PlasmaDesktop& self(void* data) { return *static_cast<PlasmaDesktop*>(data); }
    static Handle& handle(void* data) { return *static_cast<Handle*>(data); }

    static constexpr wl_registry_listener kRegistryListener = {
        .global = [](void* data, wl_registry*, std::uint32_t name, const char* interface,
                     std::uint32_t version) { self(data).on_global(name, interface, version); },
        .global_remove = [](void* data, wl_registry*, std::uint32_t name) { self(data).on_global_remove(name); },
    };

    // Clients of version 13 and later hear of each window once, with its uuid; older ones by its number.
    static constexpr org_kde_plasma_window_management_listener kManagerListener = {
        .show_desktop_changed = [](void*, org_kde_plasma_window_management*, std::uint32_t) {},
        .window =
            [](void* data, org_kde_plasma_window_management* manager, std::uint32_t id) {
                if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(manager)) >=
                    ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION)
                    return;
                self(data).track_window(org_kde_plasma_window_management_get_window(manager, id));
            },
        .stacking_order_changed = [](void*, org_kde_plasma_window_management*, wl_array*) {},
        .stacking_order_uuid_changed = [](void*, org_kde_plasma_window_management*, const char*) {},
        .window_with_uuid =
            [](void* data, org_kde_plasma_window_management* manager, std::uint32_t, const char* uuid) {
                self(data).track_window(org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
            },
    };

    static constexpr org_kde_plasma_window_listener kWindowListener = {
        .title_changed = [](void*, org_kde_plasma_window*, const char*) {},
        .app_id_changed =
            [](void* data, org_kde_plasma_window*, const char* app_id) {
                Handle& h = handle(data);
                h.self->change_window(h.id, [&](WindowInfo& w) { w.app_id = app_id != nullptr ? app_id : ""; });
            },
        .state_changed =
            [](void* data, org_kde_plasma_window*, std::uint32_t flags) {
                Handle& h = handle(data);
                h.self->on_window_state(h.id, flags);
            },
        .virtual_desktop_changed = [](void*, org_kde_plasma_window*, std::int32_t) {},
        .themed_icon_name_changed = [](void*, org_kde_plasma_window*, const char*) {},
        .unmapped =
            [](void* data, org_kde_plasma_window*) {
                Handle& h = handle(data);
                h.self->on_unmapped(h.id);  // frees h
            },
        .initial_state = [](void*, org_kde_plasma_window*) {},
        .parent_window = [](void*, org_kde_plasma_window*, org_kde_plasma_window*) {},
        .geometry =
            [](void* data, org_kde_plasma_window*, std::int32_t x, std::int32_t y, std::uint32_t width,
               std::uint32_t height) {
                Handle& h = handle(data);
                const Rect rect{x, y, static_cast<std::int32_t>(x + static_cast<std::int64_t>(width)),
                                static_cast<std::int32_t>(y + static_cast<std::int64_t>(height))};
                h.self->change_window(h.id, [&](WindowInfo& w) { w.rect = rect; });
            },
        .icon_changed = [](void*, org_kde_plasma_window*) {},
        .pid_changed =
            [](void* data, org_kde_plasma_window*, std::uint32_t pid) {
                Handle& h = handle(data);
                h.self->change_window(h.id, [&](WindowInfo& w) { w.pid = pid; });
            },
        .virtual_desktop_entered = [](void*, org_kde_plasma_window*, const char*) {},
        .virtual_desktop_left = [](void*, org_kde_plasma_window*, const char*) {},
        .application_menu = [](void*, org_kde_plasma_window*, const char*, const char*) {},
        .activity_entered = [](void*, org_kde_plasma_window*, const char*) {},
        .activity_left = [](void*, org_kde_plasma_window*, const char*) {},
        .resource_name_changed = [](void*, org_kde_plasma_window*, const char*) {},
    };

    static constexpr ext_idle_notification_v1_listener kIdleNotificationListener = {
        .idled = [](void* data, ext_idle_notification_v1*) { self(data).on_idle(true); },
        .resumed = [](void* data, ext_idle_notification_v1*) { self(data).on_idle(false); },
    };

    static constexpr org_kde_kwin_idle_timeout_listener kKwinIdleListener = {
        .idle = [](void* data, org_kde_kwin_idle_timeout*) { self(data).on_idle(true); },
        .resumed = [](void* data, org_kde_kwin_idle_timeout*) { self(data).on_idle(false); },
    };

    const PlasmaDesktopOptions options_;
    SessionBus bus_;

    std::mutex mutex_;
    std::condition_variable probed_;
    std::optional<bool> probe_;
    std::map<WindowId, WindowInfo> windows_;
    WindowId active_ = 0;
    std::optional<Clock::time_point> idle_since_;

    // Used by the event thread only.
    Globals* globals_ = nullptr;
    WindowId last_id_ = 0;

    WaylandConnection connection_;
    std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace

std::unique_ptr<Desktop> make_plasma_desktop(const PlasmaDesktopOptions& options) {
    auto desktop = std::make_unique<PlasmaDesktop>(options);
    if (!desktop->offers_window_list()) return nullptr;
    return desktop;
}

}  // namespace platform::detail
