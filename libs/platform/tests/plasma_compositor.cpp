#include "plasma_compositor.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "plasma-window-management-server-protocol.h"

namespace platform::testing {

// The Impl's address is the user data of the global, the wake source, each manager and each window
// object made for an unknown window, so static callbacks find their way back to it.
struct PlasmaCompositor::Impl {
    // A window's number is both its key in `windows` and the id announced to clients. `objects`
    // lists every window resource clients hold for it, so each change can be sent to all of them.
    struct Window {
        std::uint32_t number = 0;
        std::string uuid;
        StandInWindow info;
        std::uint32_t flags = 0;
        // Cleared by unmap_window. Unmapped windows stay in the map but are not announced to
        // managers bound later.
        bool mapped = true;
        std::list<wl_resource*> objects;
    };

    PlasmaCompositorOptions options;
    wl_display* display = nullptr;
    int wake_fd = -1;
    wl_event_source* wake_source = nullptr;
    // Guards only `queue`; the other members are used on the compositor thread alone once start
    // has run.
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;
    // Set by a queued job, so it is written and read on the compositor thread only.
    bool quit = false;
    std::thread thread;

    std::list<wl_resource*> managers;
    std::map<std::uint32_t, Window> windows;
    // Starts at 1 and only grows, so the first map_window returns 1 and no number is reused.
    std::uint32_t next_number = 1;
    // Counts window resources still alive, including those made for unknown windows. It is raised
    // on creation and lowered in each destroy callback.
    std::size_t window_objects = 0;

    // Runs `f` on the compositor's thread and waits for its result.
    template <typename F>
    auto call(F f) -> decltype(f()) {
        // The packaged_task stores f's result or exception. result.get rethrows the exception in
        // the calling thread, so a failed windows.at reaches the test.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(queue_mutex);
            // Capturing the task by reference holds up only because call blocks in result.get
            // until the job has run.
            queue.emplace_back([&task] { task(); });
        }
        const std::uint64_t one = 1;
        // Writing 1 makes the eventfd readable, and the loop's fd callback then drains the whole
        // queue.
        if (::write(wake_fd, &one, sizeof one) != sizeof one) throw std::runtime_error("wake failed");
        return result.get();
    }

    // Valid only for resources whose user data is the Impl. Window objects of known windows carry
    // an Owner instead.
    static Impl& of(wl_resource* resource) { return *static_cast<Impl*>(wl_resource_get_user_data(resource)); }

    static void remove_from(std::list<wl_resource*>& list, wl_resource* resource) { list.remove(resource); }

    // --- windows ---

    void send_window_state(wl_resource* object, const Window& w) {
        // Events newer than the version the client bound are skipped: geometry and initial_state
        // go out only when that version has them.
        const auto version = static_cast<std::uint32_t>(wl_resource_get_version(object));
        org_kde_plasma_window_send_app_id_changed(object, w.info.app_id.c_str());
        org_kde_plasma_window_send_pid_changed(object, w.info.pid);
        org_kde_plasma_window_send_state_changed(object, w.flags);
        if (version >= ORG_KDE_PLASMA_WINDOW_GEOMETRY_SINCE_VERSION)
            org_kde_plasma_window_send_geometry(object, w.info.x, w.info.y, w.info.width, w.info.height);
        if (!w.mapped) org_kde_plasma_window_send_unmapped(object);
        // initial_state is sent last, so it closes the burst that describes the window.
        if (version >= ORG_KDE_PLASMA_WINDOW_INITIAL_STATE_SINCE_VERSION) org_kde_plasma_window_send_initial_state(object);
    }

    void make_window_object(wl_client* client, wl_resource* manager, std::uint32_t id, Window* w) {
        // The window object takes the manager's version, so the version checks when sending follow
        // what the client bound.
        wl_resource* object = wl_resource_create(client, &org_kde_plasma_window_interface,
                                                 wl_resource_get_version(manager), id);
        // The request table is built once and shared by all window objects; only destroy is filled
        // in.
        static const struct org_kde_plasma_window_interface implementation = [] {
            struct org_kde_plasma_window_interface impl{};
            impl.destroy = [](wl_client*, wl_resource* r) { wl_resource_destroy(r); };
            return impl;
        }();
        ++window_objects;
        // An unknown number or uuid still gets an object, because the client already chose its id.
        // The object is marked unmapped at once.
        if (w == nullptr) {
            // An unknown window: it is gone already.
            wl_resource_set_implementation(object, &implementation, this, [](wl_resource* r) { --of(r).window_objects; });
            org_kde_plasma_window_send_unmapped(object);
            return;
        }
        w->objects.push_back(object);
        // The destroy callback looks the window up by number to drop this resource from its list,
        // then frees the Owner allocated below.
        struct Owner {
            Impl* impl;
            std::uint32_t number;
        };
        wl_resource_set_implementation(object, &implementation, new Owner{this, w->number}, [](wl_resource* r) {
            auto* owner = static_cast<Owner*>(wl_resource_get_user_data(r));
            --owner->impl->window_objects;
            if (auto it = owner->impl->windows.find(owner->number); it != owner->impl->windows.end())
                it->second.objects.remove(r);
            delete owner;
        });
        // The object is added to the window's list before its state goes out, so later changes
        // reach it too.
        send_window_state(object, *w);
    }

    void announce(wl_resource* manager, const Window& w) {
        // Managers bound at a version that has window_with_uuid get the uuid as well; older ones
        // get only the number.
        if (wl_resource_get_version(manager) >= ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION)
            org_kde_plasma_window_management_send_window_with_uuid(manager, w.number, w.uuid.c_str());
        else
            org_kde_plasma_window_management_send_window(manager, w.number);
    }

    // Linear search over all windows; returns nullptr when no window has that uuid.
    Window* find_by_uuid(const char* uuid) {
        for (auto& [n, w] : windows)
            if (w.uuid == uuid) return &w;
        return nullptr;
    }

    void bind_manager(wl_client* client, std::uint32_t version, std::uint32_t id) {
        wl_resource* manager = wl_resource_create(client, &org_kde_plasma_window_management_interface,
                                                  static_cast<int>(version), id);
        // show_desktop is accepted and ignored. The two get_window requests differ only in how the
        // window is looked up.
        static const struct org_kde_plasma_window_management_interface implementation = {
            .show_desktop = [](wl_client*, wl_resource*, std::uint32_t) {},
            .get_window =
                [](wl_client* c, wl_resource* r, std::uint32_t new_id, std::uint32_t number) {
                    Impl& self = of(r);
                    const auto it = self.windows.find(number);
                    self.make_window_object(c, r, new_id, it == self.windows.end() ? nullptr : &it->second);
                },
            .get_window_by_uuid =
                [](wl_client* c, wl_resource* r, std::uint32_t new_id, const char* uuid) {
                    Impl& self = of(r);
                    self.make_window_object(c, r, new_id, self.find_by_uuid(uuid));
                },
        };
        // The destroy callback drops the manager from `managers`, so later broadcasts skip it.
        wl_resource_set_implementation(manager, &implementation, this,
                                       [](wl_resource* r) { remove_from(of(r).managers, r); });
        managers.push_back(manager);
        // A new manager hears only about windows mapped at bind time, in number order.
        for (const auto& [n, w] : windows)
            if (w.mapped) announce(manager, w);
    }

    // --- the loop ---

    void start(const std::filesystem::path& socket_path) {
        display = wl_display_create();
        if (display == nullptr) throw std::runtime_error("wl_display_create failed");
        // The socket is made and bound here and handed to the display as a ready fd, so the
        // listening path is exactly the path given.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket_path.string();
        // sun_path must hold the path plus its terminating NUL, so the path must be shorter than
        // the field.
        if (fd < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("socket failed");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Any file left at the path is removed first, since bind fails on an existing path.
        std::filesystem::remove(socket_path);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
            wl_display_add_socket_fd(display, fd) != 0)
            throw std::runtime_error("listen failed");

        // The global is offered at the configured version, which caps what a client can bind.
        wl_global_create(display, &org_kde_plasma_window_management_interface,
                         static_cast<int>(options.window_management_version), this,
                         [](wl_client* c, void* data, std::uint32_t v, std::uint32_t id) {
                             static_cast<Impl*>(data)->bind_manager(c, v, id);
                         });
        // The eventfd is non-blocking; the callback reads it to reset its counter before running
        // the queue.
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        wake_source = wl_event_loop_add_fd(wl_display_get_event_loop(display), wake_fd, WL_EVENT_READABLE,
                             [](int fd, std::uint32_t, void* data) {
                                 std::uint64_t count = 0;
                                 [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
                                 static_cast<Impl*>(data)->run_queue();
                                 return 0;
                             },
                             this);
        // Each pass flushes pending events to clients before blocking in dispatch, so events sent
        // by a job go out without waiting for another wake. The loop ends after the job that sets
        // quit, and teardown happens on this same thread.
        thread = std::thread([this] {
            while (!quit) {
                wl_display_flush_clients(display);
                wl_event_loop_dispatch(wl_display_get_event_loop(display), -1);
            }
            wl_display_destroy_clients(display);
            wl_event_source_remove(wake_source);
            wl_display_destroy(display);
        });
    }

    // Takes one job at a time under the lock and runs it unlocked, so jobs can be queued while one
    // runs. It returns once the queue is empty.
    void run_queue() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(queue_mutex);
                if (queue.empty()) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            job();
        }
    }
};

PlasmaCompositor::PlasmaCompositor(const std::filesystem::path& socket, PlasmaCompositorOptions options)
    : impl_(std::make_unique<Impl>()) {
    // options must be set before start, because start creates the global at
    // options.window_management_version.
    impl_->options = options;
    impl_->start(socket);
}

PlasmaCompositor::~PlasmaCompositor() {
    // Setting quit through call means the loop sees it on its own thread once this dispatch
    // returns. join then waits for teardown, and only after that is the eventfd closed.
    impl_->call([this] { impl_->quit = true; });
    impl_->thread.join();
    ::close(impl_->wake_fd);
}

std::uint32_t PlasmaCompositor::map_window(const StandInWindow& window) {
    return impl_->call([&] {
        Impl::Window w;
        // The uuid comes from the number: the first window gets number 1 and uuid "standin-1".
        w.number = impl_->next_number++;
        w.uuid = "standin-" + std::to_string(w.number);
        w.info = window;
        const auto [it, added] = impl_->windows.emplace(w.number, std::move(w));
        // Every bound manager hears of the new window; it has no window objects yet, since clients
        // ask for those afterwards.
        for (wl_resource* manager : impl_->managers) impl_->announce(manager, it->second);
        return it->first;
    });
}

void PlasmaCompositor::set_state(std::uint32_t window, std::uint32_t flags) {
    impl_->call([&] {
        // at throws std::out_of_range for an unknown number, and call rethrows it to the caller.
        auto& w = impl_->windows.at(window);
        w.flags = flags;
        for (wl_resource* object : w.objects) org_kde_plasma_window_send_state_changed(object, flags);
    });
}

void PlasmaCompositor::set_geometry(std::uint32_t window, std::int32_t x, std::int32_t y, std::uint32_t width,
                                    std::uint32_t height) {
    impl_->call([&] {
        // The stored geometry is updated for every object. Only objects whose version has the
        // geometry event are told about it.
        auto& w = impl_->windows.at(window);
        w.info.x = x;
        w.info.y = y;
        w.info.width = width;
        w.info.height = height;
        for (wl_resource* object : w.objects) {
            if (wl_resource_get_version(object) >= ORG_KDE_PLASMA_WINDOW_GEOMETRY_SINCE_VERSION)
                org_kde_plasma_window_send_geometry(object, x, y, width, height);
        }
    });
}

void PlasmaCompositor::activate(std::uint32_t window) {
    impl_->call([&] {
        for (auto& [n, w] : impl_->windows) {
            // Example: a window with kActive|kFullscreen (9) that is not the target becomes
            // kFullscreen (8). A window whose bits do not change gets no event, and an unknown
            // target number leaves every window inactive.
            const std::uint32_t flags = n == window ? (w.flags | kActive) : (w.flags & ~kActive);
            if (flags == w.flags) continue;
            w.flags = flags;
            for (wl_resource* object : w.objects) org_kde_plasma_window_send_state_changed(object, flags);
        }
    });
}

void PlasmaCompositor::unmap_window(std::uint32_t window) {
    impl_->call([&] {
        auto& w = impl_->windows.at(window);
        // The window stays in the map, so a later get_window still finds it and sends its state
        // ending with unmapped.
        w.mapped = false;
        for (wl_resource* object : w.objects) org_kde_plasma_window_send_unmapped(object);
    });
}

std::size_t PlasmaCompositor::window_objects() {
    // The count is read on the compositor thread, like every other use of it.
    return impl_->call([&] { return impl_->window_objects; });
}

}  // namespace platform::testing
