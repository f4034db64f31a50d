#include "wayland_plasma.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "plasma-window-management-client-protocol.h"

namespace platform::detail {
namespace {

// The newest version whose events we handle.
constexpr std::uint32_t kWindowManagementVersion = 16;

constexpr std::uint32_t kStateActive = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
constexpr std::uint32_t kStateFullscreen = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_FULLSCREEN;

// KWin's window list, as its task managers use it: every window with its process id, application id, state
// flags (the active one among them) and geometry. The compositor sends all of a window's state when we ask for
// the window, so the list is complete after the desktop's round trips.
class PlasmaSource final : public ForegroundSource {
public:
    PlasmaSource(wl_registry* registry, std::uint32_t name, std::uint32_t version)
        : manager_(static_cast<org_kde_plasma_window_management*>(
              wl_registry_bind(registry, name, &org_kde_plasma_window_management_interface,
                               std::min(version, kWindowManagementVersion)))) {
        if (manager_ != nullptr) org_kde_plasma_window_management_add_listener(manager_, &kManagerListener, this);
    }

    ~PlasmaSource() override {
        for (auto& [id, window] : windows_) destroy_proxy(window->proxy);
        if (manager_ != nullptr) org_kde_plasma_window_management_destroy(manager_);
    }

    PlasmaSource(const PlasmaSource&) = delete;
    PlasmaSource& operator=(const PlasmaSource&) = delete;

    bool bound() const { return manager_ != nullptr; }

    std::optional<Toplevel> activated() override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(active_);
        if (it == windows_.end()) return std::nullopt;
        return it->second->shown;
    }

private:
    struct Window {
        PlasmaSource* source = nullptr;
        org_kde_plasma_window* proxy = nullptr;
        Toplevel shown;  // the output stays unknown: the window list does not tell it
    };

    // The destructor request came with version 4; before it the proxy is only dropped on our side.
    static void destroy_proxy(org_kde_plasma_window* proxy) {
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(proxy)) >= ORG_KDE_PLASMA_WINDOW_DESTROY_SINCE_VERSION)
            org_kde_plasma_window_destroy(proxy);
        else
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
    }

    void add(org_kde_plasma_window* proxy) {
        if (proxy == nullptr) return;
        auto window = std::make_unique<Window>();
        window->source = this;
        window->proxy = proxy;
        window->shown.id = ++last_id_;
        org_kde_plasma_window_add_listener(proxy, &kWindowListener, window.get());
        std::lock_guard lock(mutex_);
        windows_.emplace(window->shown.id, std::move(window));
    }

    // The window that was made active last and still is one is in front.
    void set_state(Window& window, std::uint32_t flags) {
        std::lock_guard lock(mutex_);
        window.shown.fullscreen = (flags & kStateFullscreen) != 0;
        if ((flags & kStateActive) != 0)
            active_ = window.shown.id;
        else if (active_ == window.shown.id)
            active_ = 0;
    }

    template <typename Change>
    void change(Window& window, Change&& apply) {
        std::lock_guard lock(mutex_);
        apply(window.shown);
    }

    // Frees `window`.
    void remove(Window& window) {
        org_kde_plasma_window* proxy = window.proxy;
        {
            std::lock_guard lock(mutex_);
            if (active_ == window.shown.id) active_ = 0;
            windows_.erase(window.shown.id);
        }
        destroy_proxy(proxy);
    }

    static PlasmaSource& of(void* data) { return *static_cast<PlasmaSource*>(data); }
    static Window& window(void* data) { return *static_cast<Window*>(data); }

    // The listeners are defined below the class: their bodies use its members.
    static const org_kde_plasma_window_management_listener kManagerListener;
    static const org_kde_plasma_window_listener kWindowListener;

    org_kde_plasma_window_management* manager_ = nullptr;
    // Changed only by the listeners (on the dispatching thread); the lock guards what activated() reads.
    std::mutex mutex_;
    std::map<WindowId, std::unique_ptr<Window>> windows_;
    WindowId active_ = 0;
    WindowId last_id_ = 0;
};

// From version 13 on each window is announced once, with its uuid; before, by its number.
const org_kde_plasma_window_management_listener PlasmaSource::kManagerListener = {
    .show_desktop_changed = [](void*, org_kde_plasma_window_management*, std::uint32_t) {},
    .window =
        [](void* data, org_kde_plasma_window_management* manager, std::uint32_t number) {
            if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(manager)) <
                ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION)
                of(data).add(org_kde_plasma_window_management_get_window(manager, number));
        },
    .stacking_order_changed = [](void*, org_kde_plasma_window_management*, wl_array*) {},
    .stacking_order_uuid_changed = [](void*, org_kde_plasma_window_management*, const char*) {},
    .window_with_uuid =
        [](void* data, org_kde_plasma_window_management* manager, std::uint32_t, const char* uuid) {
            of(data).add(org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
        },
};

const org_kde_plasma_window_listener PlasmaSource::kWindowListener = {
    .title_changed = [](void*, org_kde_plasma_window*, const char*) {},  // never recorded
    .app_id_changed =
        [](void* data, org_kde_plasma_window*, const char* app_id) {
            Window& w = window(data);
            w.source->change(w, [&](Toplevel& t) { t.app_id = app_id != nullptr ? app_id : ""; });
        },
    .state_changed =
        [](void* data, org_kde_plasma_window*, std::uint32_t flags) {
            Window& w = window(data);
            w.source->set_state(w, flags);
        },
    .virtual_desktop_changed = [](void*, org_kde_plasma_window*, std::int32_t) {},
    .themed_icon_name_changed = [](void*, org_kde_plasma_window*, const char*) {},
    .unmapped =
        [](void* data, org_kde_plasma_window*) {
            Window& w = window(data);
            w.source->remove(w);
        },
    .initial_state = [](void*, org_kde_plasma_window*) {},
    .parent_window = [](void*, org_kde_plasma_window*, org_kde_plasma_window*) {},
    .geometry =
        [](void* data, org_kde_plasma_window*, std::int32_t x, std::int32_t y, std::uint32_t width,
           std::uint32_t height) {
            Window& w = window(data);
            const Rect rect{x, y, static_cast<std::int32_t>(x + static_cast<std::int64_t>(width)),
                            static_cast<std::int32_t>(y + static_cast<std::int64_t>(height))};
            w.source->change(w, [&](Toplevel& t) { t.rect = rect; });
        },
    .icon_changed = [](void*, org_kde_plasma_window*) {},
    .pid_changed =
        [](void* data, org_kde_plasma_window*, std::uint32_t pid) {
            Window& w = window(data);
            w.source->change(w, [&](Toplevel& t) { t.pid = pid; });
        },
    .virtual_desktop_entered = [](void*, org_kde_plasma_window*, const char*) {},
    .virtual_desktop_left = [](void*, org_kde_plasma_window*, const char*) {},
    .application_menu = [](void*, org_kde_plasma_window*, const char*, const char*) {},
    .activity_entered = [](void*, org_kde_plasma_window*, const char*) {},
    .activity_left = [](void*, org_kde_plasma_window*, const char*) {},
    .resource_name_changed = [](void*, org_kde_plasma_window*, const char*) {},
};

}  // namespace

std::unique_ptr<ForegroundSource> make_plasma_source(wl_registry* registry, std::uint32_t name,
                                                     std::uint32_t version) {
    auto source = std::make_unique<PlasmaSource>(registry, name, version);
    if (!source->bound()) return nullptr;
    return source;
}

}  // namespace platform::detail
