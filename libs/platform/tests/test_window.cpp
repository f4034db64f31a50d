// A window of our own for the tests that run a real compositor: it maps one toplevel with the given application
// id on WAYLAND_DISPLAY, full screen when asked, and stays until the compositor goes away or it is stopped.
//   platform_test_window <app_id> [--fullscreen]
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "xdg-shell-client-protocol.h"

namespace {

// All state shared by the listeners through their data pointer. width and height default to
// 320×240 until the compositor configures a size.
struct Window {
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_surface* surface = nullptr;
    wl_buffer* buffer = nullptr;
    std::int32_t width = 320;
    std::int32_t height = 240;
    std::int32_t pending_width = 0;
    std::int32_t pending_height = 0;
    bool closed = false;
};

// A plain white buffer of the window's size.
wl_buffer* make_buffer(Window& w) {
    // 4 bytes per pixel for XRGB8888. At 320×240 that is a stride of 1280 bytes and a size of
    // 307200 bytes.
    const std::int32_t stride = w.width * 4;
    const std::int32_t size = stride * w.height;
    const int fd = memfd_create("dayglass-test-window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
    void* pixels = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) return nullptr;
    // All bytes 0xff give white pixels; the unused X byte is ignored by the format.
    std::memset(pixels, 0xff, static_cast<std::size_t>(size));
    munmap(pixels, static_cast<std::size_t>(size));
    wl_shm_pool* pool = wl_shm_create_pool(w.shm, fd, size);
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w.width, w.height, stride, WL_SHM_FORMAT_XRGB8888);
    // Destroying the pool and closing the fd right away is allowed: under the Wayland protocol the
    // pool's memory stays alive as long as buffers made from it exist.
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

// Binds version 1 of each needed global as it is announced; any other global is ignored.
const wl_registry_listener kRegistry = {
    .global =
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
            auto& w = *static_cast<Window*>(data);
            if (std::strcmp(interface, wl_compositor_interface.name) == 0)
                w.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
            else if (std::strcmp(interface, wl_shm_interface.name) == 0)
                w.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
            else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
                w.wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        },
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

// Answering pings keeps the compositor from treating the window as unresponsive.
const xdg_wm_base_listener kWmBase = {
    .ping = [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); },
};

const xdg_toplevel_listener kToplevel = {
    .configure =
        [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
            auto& w = *static_cast<Window*>(data);
            // A size of 0 means the client may choose. The size is only stored here and applied at
            // the xdg_surface configure that ends the sequence.
            w.pending_width = width;
            w.pending_height = height;
        },
    .close = [](void* data, xdg_toplevel*) { static_cast<Window*>(data)->closed = true; },
    .configure_bounds = [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
    .wm_capabilities = [](void*, xdg_toplevel*, wl_array*) {},
};

const xdg_surface_listener kXdgSurface = {
    .configure =
        [](void* data, xdg_surface* surface, std::uint32_t serial) {
            auto& w = *static_cast<Window*>(data);
            // The configure is acknowledged before the commit below, as xdg-shell requires.
            xdg_surface_ack_configure(surface, serial);
            // A new buffer is made on the first configure or when a positive size differs from the
            // current one. For example, a fullscreen configure of 1920×1080 replaces the 320×240
            // buffer.
            const bool resized = (w.pending_width > 0 && w.pending_width != w.width) ||
                                 (w.pending_height > 0 && w.pending_height != w.height);
            if (w.pending_width > 0) w.width = w.pending_width;
            if (w.pending_height > 0) w.height = w.pending_height;
            if (w.buffer == nullptr || resized) {
                if (w.buffer != nullptr) wl_buffer_destroy(w.buffer);
                w.buffer = make_buffer(w);
                wl_surface_attach(w.surface, w.buffer, 0, 0);
                wl_surface_damage(w.surface, 0, 0, w.width, w.height);
            }
            // Committed on every configure, even without a new buffer, so each acknowledgement
            // takes effect.
            wl_surface_commit(w.surface);
        },
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: platform_test_window <app_id> [--fullscreen]\n", stderr);
        return 2;
    }
    // Only the second argument is checked for --fullscreen; any other extra argument is ignored.
    const bool fullscreen = argc > 2 && std::string_view(argv[2]) == "--fullscreen";
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fputs("test_window: no compositor\n", stderr);
        return 1;
    }
    Window w;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistry, &w);
    // One round trip delivers the initial globals so the three binds are in place before the
    // check.
    wl_display_roundtrip(display);
    if (w.compositor == nullptr || w.shm == nullptr || w.wm_base == nullptr) {
        std::fputs("test_window: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n", stderr);
        return 1;
    }
    xdg_wm_base_add_listener(w.wm_base, &kWmBase, &w);
    w.surface = wl_compositor_create_surface(w.compositor);
    xdg_surface* surface = xdg_wm_base_get_xdg_surface(w.wm_base, w.surface);
    xdg_surface_add_listener(surface, &kXdgSurface, &w);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(surface);
    xdg_toplevel_add_listener(toplevel, &kToplevel, &w);
    xdg_toplevel_set_app_id(toplevel, argv[1]);
    xdg_toplevel_set_title(toplevel, argv[1]);
    if (fullscreen) xdg_toplevel_set_fullscreen(toplevel, nullptr);
    // The first commit carries no buffer. xdg-shell answers it with the initial configure, which
    // attaches the first buffer.
    wl_surface_commit(w.surface);

    // Runs until the compositor sends close, or until dispatch fails because the compositor has
    // gone away.
    while (!w.closed && wl_display_dispatch(display) >= 0) {
    }
    wl_display_disconnect(display);
    return 0;
}
