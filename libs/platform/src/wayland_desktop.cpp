#include "wayland_desktop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <wayland-client.h>

#include "desktop_rules.hpp"
#include "ext-idle-notify-v1-client-protocol.h"
#include "desktop_rules.hpp"
#include "foreground_source.hpp"
#include "idle-client-protocol.h"
#include "session_bus.hpp"
#include "wayland_plasma.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace platform::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWlrootsToplevels = "zwlr_foreign_toplevel_manager_v1";
constexpr const char* kIdleNotifier = "ext_idle_notifier_v1";
constexpr const char* kKdeIdle = "org_kde_kwin_idle";
// How long the compositor waits for input before it says the user is idle; the idle time below this is read as 0.
// Every rule that asks for idle time asks for a minute or more.
constexpr std::uint32_t kIdleNotifyAfterMs = 5000;
// The longest wait for the compositor's answers while the desktop is made.
constexpr int kSetupTimeoutMs = 2000;

const char* env_value(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Waits, up to `timeout_ms`, until the compositor has answered every request sent so far, dispatching the events
// that arrive meanwhile. False when it did not answer in time or the connection failed.
bool roundtrip(wl_display* display, int timeout_ms) {
    bool done = false;
    wl_callback* sync = wl_display_sync(display);
    static constexpr wl_callback_listener kListener{
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(sync, &kListener, &done);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ok = true;
    while (!done) {
        if (wl_display_dispatch_pending(display) < 0) {
            ok = false;
            break;
        }
        if (done) break;
        if (wl_display_prepare_read(display) != 0) continue;
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        const int ready = left > 0 ? ::poll(&fd, 1, static_cast<int>(left)) : 0;
        if (ready <= 0 && !(ready < 0 && errno == EINTR)) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        if (ready > 0 && (fd.revents & POLLIN) != 0) {
            if (wl_display_read_events(display) < 0) {
                ok = false;
                break;
            }
        } else {
            wl_display_cancel_read(display);
            if (ready > 0) {
                ok = false;  // hung up
                break;
            }
        }
    }
    wl_callback_destroy(sync);
    return ok && done;
}

// The compositor's outputs and the rectangle of each in its global space, as their last "done" left them.
class Outputs {
public:
    void add(wl_output* output, std::uint32_t global) {
        std::lock_guard lock(mutex_);
        Output added;
        added.global = global;
        outputs_[output] = added;
    }

    // Destroys the output whose global went away; true when it was one of ours.
    bool remove_global(std::uint32_t global) {
        std::lock_guard lock(mutex_);
        for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
            if (it->second.global == global) {
                wl_output_destroy(it->first);
                outputs_.erase(it);
                return true;
            }
        }
        return false;
    }

    void destroy_all() {
        std::lock_guard lock(mutex_);
        for (auto& [output, info] : outputs_) wl_output_destroy(output);
        outputs_.clear();
    }

    std::optional<Rect> rect(wl_output* output) {
        std::lock_guard lock(mutex_);
        const auto it = outputs_.find(output);
        if (it == outputs_.end()) return std::nullopt;
        return it->second.current;
    }

    static const wl_output_listener kListener;

private:
    struct Output {
        std::uint32_t global = 0;
        std::int32_t x = 0, y = 0;
        std::int32_t width = 0, height = 0;  // of the current mode, in pixels
        std::int32_t scale = 1;
        std::optional<Rect> current{};
    };
    // Only the event thread changes the pending values; the lock guards the map and `current` for readers.
    Output* find(wl_output* output) {
        const auto it = outputs_.find(output);
        return it == outputs_.end() ? nullptr : &it->second;
    }

    std::mutex mutex_;
    std::map<wl_output*, Output> outputs_;

    friend struct OutputEvents;
};

struct OutputEvents {
    static void geometry(void* data, wl_output* output, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                         std::int32_t, const char*, const char*, std::int32_t) {
        auto& self = *static_cast<Outputs*>(data);
        std::lock_guard lock(self.mutex_);
        if (auto* o = self.find(output)) {
            o->x = x;
            o->y = y;
        }
    }
    static void mode(void* data, wl_output* output, std::uint32_t flags, std::int32_t width, std::int32_t height,
                     std::int32_t) {
        if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
        auto& self = *static_cast<Outputs*>(data);
        std::lock_guard lock(self.mutex_);
        if (auto* o = self.find(output)) {
            o->width = width;
            o->height = height;
        }
    }
    static void done(void* data, wl_output* output) {
        auto& self = *static_cast<Outputs*>(data);
        std::lock_guard lock(self.mutex_);
        if (auto* o = self.find(output)) {
            const std::int32_t scale = std::max(1, o->scale);
            o->current = Rect{o->x, o->y, o->x + o->width / scale, o->y + o->height / scale};
        }
    }
    static void scale(void* data, wl_output* output, std::int32_t factor) {
        auto& self = *static_cast<Outputs*>(data);
        std::lock_guard lock(self.mutex_);
        if (auto* o = self.find(output)) o->scale = factor;
    }
    static void name(void*, wl_output*, const char*) {}
    static void description(void*, wl_output*, const char*) {}
};

const wl_output_listener Outputs::kListener{OutputEvents::geometry, OutputEvents::mode, OutputEvents::done,
                                            OutputEvents::scale,    OutputEvents::name, OutputEvents::description};

// wlroots' foreign-toplevel list: every toplevel with its app_id and states, "done" making a batch of changes
// current.
class WlrootsSource final : public ForegroundSource {
public:
    WlrootsSource(wl_registry* registry, std::uint32_t global, std::uint32_t version, Outputs& outputs)
        : outputs_(outputs) {
        manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            wl_registry_bind(registry, global, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
        static constexpr zwlr_foreign_toplevel_manager_v1_listener kManager{
            [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
                static_cast<WlrootsSource*>(data)->add(handle);
            },
            [](void* data, zwlr_foreign_toplevel_manager_v1* manager) {
                auto& self = *static_cast<WlrootsSource*>(data);
                zwlr_foreign_toplevel_manager_v1_destroy(manager);
                self.manager_ = nullptr;
            }};
        zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManager, this);
    }

    ~WlrootsSource() override {
        for (auto& [handle, toplevel] : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
        if (manager_ != nullptr) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    }

    std::optional<Toplevel> activated() override {
        std::optional<Toplevel> out;
        wl_output* output = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!active_) return std::nullopt;
            out = active_->shown;
            output = active_->output;
        }
        if (output != nullptr) out->output = outputs_.rect(output);
        return out;
    }

private:
    struct Handle {
        Toplevel shown;           // as of the last "done"
        std::string app_id;       // pending
        bool is_activated = false, is_fullscreen = false;  // pending
        bool shown_activated = false;
        wl_output* output = nullptr;  // the output it entered last and has not left
    };

    void add(zwlr_foreign_toplevel_handle_v1* handle) {
        Handle h;
        h.shown.id = next_id_++;
        toplevels_.emplace(handle, std::move(h));
        static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandle{
            [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},  // title: never recorded
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
                if (auto* h = static_cast<WlrootsSource*>(data)->find(handle)) h->app_id = app_id;
            },
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_output* output) {
                auto& self = *static_cast<WlrootsSource*>(data);
                std::lock_guard lock(self.mutex_);
                if (auto* h = self.find(handle)) h->output = output;
            },
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_output* output) {
                auto& self = *static_cast<WlrootsSource*>(data);
                std::lock_guard lock(self.mutex_);
                if (auto* h = self.find(handle); h != nullptr && h->output == output) h->output = nullptr;
            },
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
                auto* h = static_cast<WlrootsSource*>(data)->find(handle);
                if (h == nullptr) return;
                h->is_activated = h->is_fullscreen = false;
                const auto* state = static_cast<const std::uint32_t*>(states->data);
                for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
                    if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) h->is_activated = true;
                    if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_FULLSCREEN) h->is_fullscreen = true;
                }
            },
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
                static_cast<WlrootsSource*>(data)->commit(handle);
            },
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
                static_cast<WlrootsSource*>(data)->close(handle);
            },
            [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},  // parent
        };
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandle, this);
    }

    Handle* find(zwlr_foreign_toplevel_handle_v1* handle) {
        const auto it = toplevels_.find(handle);
        return it == toplevels_.end() ? nullptr : &it->second;
    }

    void commit(zwlr_foreign_toplevel_handle_v1* handle) {
        std::lock_guard lock(mutex_);
        Handle* h = find(handle);
        if (h == nullptr) return;
        h->shown.app_id = h->app_id;
        h->shown.fullscreen = h->is_fullscreen;
        if (h->is_activated && !h->shown_activated) active_ = h;  // the one activated last is in front
        if (!h->is_activated && active_ == h) active_ = nullptr;
        h->shown_activated = h->is_activated;
    }

    void close(zwlr_foreign_toplevel_handle_v1* handle) {
        std::lock_guard lock(mutex_);
        if (Handle* h = find(handle); h != nullptr && active_ == h) active_ = nullptr;
        toplevels_.erase(handle);
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    }

    Outputs& outputs_;
    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    // Changed only on the event thread; the lock guards what activated() reads (active_ and its fields).
    std::mutex mutex_;
    std::map<zwlr_foreign_toplevel_handle_v1*, Handle> toplevels_;
    Handle* active_ = nullptr;
    WindowId next_id_ = 1;
};

// Idle time from the compositor's idle notification: idle since the notification's moment less its timeout,
// until the user is back.
class IdleWatch {
public:
    void idled() {
        std::lock_guard lock(mutex_);
        idle_since_ = Clock::now() - std::chrono::milliseconds(kIdleNotifyAfterMs);
    }
    void resumed() {
        std::lock_guard lock(mutex_);
        idle_since_.reset();
    }
    std::uint64_t seconds() {
        std::lock_guard lock(mutex_);
        if (!idle_since_) return 0;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *idle_since_).count());
    }

private:
    std::mutex mutex_;
    std::optional<Clock::time_point> idle_since_;
};

struct Global {
    std::uint32_t name = 0;
    std::uint32_t version = 0;
};

class WaylandDesktop final : public Desktop {
public:
    WaylandDesktop() { setup(); }

    ~WaylandDesktop() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
        if (stop_fd_ >= 0) ::close(stop_fd_);
        source_.reset();
        if (ext_idle_ != nullptr) ext_idle_notification_v1_destroy(ext_idle_);
        if (kde_idle_ != nullptr) org_kde_kwin_idle_timeout_release(kde_idle_);
        if (ext_notifier_ != nullptr) ext_idle_notifier_v1_destroy(ext_notifier_);
        if (kde_notifier_ != nullptr) org_kde_kwin_idle_destroy(kde_notifier_);
        if (seat_ != nullptr) wl_seat_destroy(seat_);
        outputs_.destroy_all();
        if (registry_ != nullptr) wl_registry_destroy(registry_);
        if (display_ != nullptr) wl_display_disconnect(display_);
    }

    std::optional<ForegroundWindow> foreground_window() override {
        const auto front = front_toplevel();
        if (!front) return std::nullopt;
        return ForegroundWindow{front->id, front->pid, front->pid == 0 ? front->app_id : std::string()};
    }

    std::uint32_t window_process_id(WindowId window) override {
        const auto front = toplevel(window);
        return front ? front->pid : 0;
    }

    // Wayland has no window classes; the application id stands in for one (no toplevel is the desktop itself).
    std::optional<std::string> window_class(WindowId window) override {
        auto front = toplevel(window);
        if (!front) return std::nullopt;
        return std::move(front->app_id);
    }

    // A full-screen toplevel covers its output even when the compositor tells no geometry.
    std::optional<Rect> window_rect(WindowId window) override {
        const auto front = toplevel(window);
        if (!front) return std::nullopt;
        if (front->rect) return front->rect;
        if (front->fullscreen) return front->output.value_or(Rect{});
        return std::nullopt;
    }

    std::optional<MonitorInfo> nearest_monitor(WindowId window) override {
        const auto front = toplevel(window);
        if (!front) return std::nullopt;
        std::optional<Rect> monitor = front->output;
        if (!monitor && front->fullscreen) monitor = front->rect.value_or(Rect{});
        if (!monitor) return std::nullopt;
        return MonitorInfo{*monitor, *monitor};
    }

    void for_each_child_window(WindowId /*window*/, const std::function<bool(WindowId)>& /*visit*/) override {}

    bool notification_busy() override {
        if (const auto front = front_toplevel(); front && front->fullscreen) return true;
        return bus_.idle_inhibited();
    }

    // The compositor's idle notification, else logind's idle hint, which the session manager keeps.
    std::uint64_t idle_seconds() override {
        if (ext_idle_ != nullptr || kde_idle_ != nullptr) return lost_.load() ? 0 : idle_.seconds();
        return bus_.logind_idle_seconds();
    }
    bool session_locked() override { return bus_.locked(); }
    ForegroundSourceInfo foreground_source() override { return info_; }

private:
    // The application id is cut as X11 class names are: it keys the time charged to the application.
    std::optional<Toplevel> front_toplevel() {
        if (!source_ || lost_.load()) return std::nullopt;
        auto front = source_->activated();
        if (front) front->app_id = window_class_text(front->app_id);
        return front;
    }
    std::optional<Toplevel> toplevel(WindowId window) {
        auto front = front_toplevel();
        if (!front || front->id != window) return std::nullopt;
        return front;
    }

    void none(std::string reason, NoSourceCause cause = NoSourceCause::other) {
        info_ = ForegroundSourceInfo{ForegroundSourceKind::none, std::move(reason), cause};
    }

    void setup() {
        const char* socket = env_value("WAYLAND_DISPLAY");
        display_ = wl_display_connect(nullptr);
        if (display_ == nullptr) {
            none(std::string("cannot connect to the Wayland display ") + (socket != nullptr ? socket : "wayland-0") +
                 ": " + std::strerror(errno));
            return;
        }
        registry_ = wl_display_get_registry(display_);
        static constexpr wl_registry_listener kRegistry{
            [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
                static_cast<WaylandDesktop*>(data)->global(name, interface, version);
            },
            [](void* data, wl_registry*, std::uint32_t name) {
                static_cast<WaylandDesktop*>(data)->outputs_.remove_global(name);
            }};
        wl_registry_add_listener(registry_, &kRegistry, this);
        if (!roundtrip(display_, kSetupTimeoutMs)) {
            none("the Wayland compositor did not answer");
            return;
        }

        if (wlroots_) {
            source_ = std::make_unique<WlrootsSource>(registry_, wlroots_->name, wlroots_->version, outputs_);
            info_ = ForegroundSourceInfo{ForegroundSourceKind::wlroots, {}};
        } else if (plasma_) {
            source_ = make_plasma_source(registry_, plasma_->name, plasma_->version);
            if (source_) {
                info_ = ForegroundSourceInfo{ForegroundSourceKind::plasma, {}};
            } else {
                none(std::string("the compositor's ") + kPlasmaWindowManagement + " could not be followed");
            }
        } else if (const char* desktops = env_value("XDG_CURRENT_DESKTOP");
                   desktops != nullptr && names_desktop(desktops, "KDE")) {
            // KWin keeps the window list from a program unless the program's installed desktop entry asks for it.
            none(std::string("the Wayland compositor offers neither ") + kWlrootsToplevels + " nor " +
                     kPlasmaWindowManagement + ": KDE Plasma shows its window list only to programs whose " +
                     "installed desktop entry asks for it (X-KDE-Wayland-Interfaces=" + kPlasmaWindowManagement +
                     " in the entry whose Exec names this program by its absolute path)",
                 NoSourceCause::plasma_entry);
        } else {
            none(std::string("the Wayland compositor offers neither ") + kWlrootsToplevels + " nor " +
                 kPlasmaWindowManagement + ", so no program can tell which window is in front");
        }
        watch_idle();
        if (!source_ && ext_idle_ == nullptr && kde_idle_ == nullptr) return release();  // nothing to follow
        // The first answers the list of toplevels and binds them, the second their states.
        if (!roundtrip(display_, kSetupTimeoutMs) || !roundtrip(display_, kSetupTimeoutMs)) {
            source_.reset();
            none("the Wayland compositor did not answer");
            return;
        }
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (stop_fd_ < 0) return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            lost_.store(true);
        }
    }

    void global(std::uint32_t name, std::string_view interface, std::uint32_t version) {
        if (interface == wl_output_interface.name) {
            auto* output = static_cast<wl_output*>(
                wl_registry_bind(registry_, name, &wl_output_interface, std::min(version, 2u)));
            outputs_.add(output, name);
            wl_output_add_listener(output, &Outputs::kListener, &outputs_);
        } else if (interface == wl_seat_interface.name) {
            if (seat_ == nullptr)
                seat_ = static_cast<wl_seat*>(wl_registry_bind(registry_, name, &wl_seat_interface, 1));
        } else if (interface == kWlrootsToplevels) {
            wlroots_ = Global{name, version};
        } else if (interface == kPlasmaWindowManagement) {
            plasma_ = Global{name, version};
        } else if (interface == kIdleNotifier) {
            if (ext_notifier_ == nullptr)
                ext_notifier_ = static_cast<ext_idle_notifier_v1*>(
                    wl_registry_bind(registry_, name, &ext_idle_notifier_v1_interface, 1));
        } else if (interface == kKdeIdle) {
            if (kde_notifier_ == nullptr)
                kde_notifier_ =
                    static_cast<org_kde_kwin_idle*>(wl_registry_bind(registry_, name, &org_kde_kwin_idle_interface, 1));
        }
    }

    // The compositor's own idle notification, the standard one first. Without either, idle time comes from logind.
    void watch_idle() {
        if (seat_ == nullptr) return;
        if (ext_notifier_ != nullptr) {
            ext_idle_ = ext_idle_notifier_v1_get_idle_notification(ext_notifier_, kIdleNotifyAfterMs, seat_);
            static constexpr ext_idle_notification_v1_listener kListener{
                [](void* data, ext_idle_notification_v1*) { static_cast<IdleWatch*>(data)->idled(); },
                [](void* data, ext_idle_notification_v1*) { static_cast<IdleWatch*>(data)->resumed(); }};
            ext_idle_notification_v1_add_listener(ext_idle_, &kListener, &idle_);
        } else if (kde_notifier_ != nullptr) {
            kde_idle_ = org_kde_kwin_idle_get_idle_timeout(kde_notifier_, seat_, kIdleNotifyAfterMs);
            static constexpr org_kde_kwin_idle_timeout_listener kListener{
                [](void* data, org_kde_kwin_idle_timeout*) { static_cast<IdleWatch*>(data)->idled(); },
                [](void* data, org_kde_kwin_idle_timeout*) { static_cast<IdleWatch*>(data)->resumed(); }};
            org_kde_kwin_idle_timeout_add_listener(kde_idle_, &kListener, &idle_);
        }
    }

    // The event thread: sleeps in poll until the compositor sends events or the desktop is destroyed.
    void run() {
        for (;;) {
            while (wl_display_prepare_read(display_) != 0) {
                if (wl_display_dispatch_pending(display_) < 0) return lose();
            }
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display_);
                return lose();
            }
            pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                wl_display_cancel_read(display_);
                if (errno == EINTR) continue;
                return lose();
            }
            if ((fds[1].revents & POLLIN) != 0) {
                wl_display_cancel_read(display_);
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                if (wl_display_read_events(display_) < 0) return lose();
            } else {
                wl_display_cancel_read(display_);
                if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return lose();
            }
            if (wl_display_dispatch_pending(display_) < 0) return lose();
        }
    }

    // Drops the connection when there is nothing to follow on it.
    void release() {
        if (seat_ != nullptr) wl_seat_destroy(seat_);
        if (ext_notifier_ != nullptr) ext_idle_notifier_v1_destroy(ext_notifier_);
        if (kde_notifier_ != nullptr) org_kde_kwin_idle_destroy(kde_notifier_);
        seat_ = nullptr;
        ext_notifier_ = nullptr;
        kde_notifier_ = nullptr;
        outputs_.destroy_all();
        wl_registry_destroy(registry_);
        registry_ = nullptr;
        wl_display_disconnect(display_);
        display_ = nullptr;
    }

    // The compositor is gone (the session is ending): nothing is in front any more.
    void lose() { lost_.store(true); }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    ext_idle_notifier_v1* ext_notifier_ = nullptr;
    ext_idle_notification_v1* ext_idle_ = nullptr;
    org_kde_kwin_idle* kde_notifier_ = nullptr;
    org_kde_kwin_idle_timeout* kde_idle_ = nullptr;
    std::optional<Global> wlroots_;
    std::optional<Global> plasma_;
    Outputs outputs_;
    IdleWatch idle_;
    std::unique_ptr<ForegroundSource> source_;
    ForegroundSourceInfo info_;
    std::atomic<bool> lost_{false};
    SessionBus bus_;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace

bool wayland_session() {
    const char* type = env_value("XDG_SESSION_TYPE");
    return (type != nullptr && std::string_view(type) == "wayland") || env_value("WAYLAND_DISPLAY") != nullptr;
}

std::unique_ptr<Desktop> make_wayland_desktop() { return std::make_unique<WaylandDesktop>(); }

}  // namespace platform::detail
