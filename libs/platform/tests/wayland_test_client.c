// A minimal Wayland application for the tests: one xdg-shell toplevel with the given app_id, drawn
// from a shared-memory buffer, optionally asking to be full screen. Prints "mapped" once its first frame is
// committed and runs until the compositor goes away or it is stopped.
//   platform_wayland_test_client <app_id> [--fullscreen]
#define _GNU_SOURCE
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

// Holds the bound globals, the window's objects and the size from the last configure; the
// listeners get it through their data pointer.
struct client {
    struct wl_compositor* compositor;
    struct wl_shm* shm;
    struct xdg_wm_base* wm_base;
    struct wl_surface* surface;
    struct xdg_surface* xdg_surface;
    struct xdg_toplevel* toplevel;
    int32_t width, height;  // as the last configure asked; 0: our choice
    // Set at the first configure, so "mapped" is printed once.
    bool mapped;
};

// Binds the three globals this client needs at fixed versions and ignores the rest. A later global
// of the same interface replaces the earlier binding.
static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    struct client* c = data;
    (void)version;
    if (strcmp(interface, wl_compositor_interface.name) == 0)
        c->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
    else if (strcmp(interface, wl_shm_interface.name) == 0)
        c->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    else if (strcmp(interface, xdg_wm_base_interface.name) == 0)
        c->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

// Answering each ping with its serial keeps the compositor from treating the client as
// unresponsive.
static void ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
    (void)data;
    xdg_wm_base_pong(base, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {ping};

// Each buffer is destroyed once the compositor releases it, so a buffer made per configure does
// not pile up.
static void buffer_release(void* data, struct wl_buffer* buffer) {
    (void)data;
    wl_buffer_destroy(buffer);
}

static const struct wl_buffer_listener buffer_listener = {buffer_release};

// A buffer of one colour, the size the compositor asked for.
static struct wl_buffer* draw(struct client* c) {
    // A size of 0 leaves the choice to the client, which then takes 320x240. At 4 bytes a pixel,
    // 320 wide gives a stride of 1280 and 240 rows give 307 200 bytes.
    const int32_t width = c->width > 0 ? c->width : 320, height = c->height > 0 ? c->height : 240;
    const int32_t stride = width * 4;
    const size_t size = (size_t)stride * (size_t)height;
    const int fd = memfd_create("dayglass-e2e-buffer", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
        perror("buffer");
        exit(1);
    }
    uint32_t* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        perror("mmap");
        exit(1);
    }
    // Every pixel gets the same value.
    for (size_t i = 0; i < size / 4; ++i) pixels[i] = 0xff4a2c6e;
    // The mapping is dropped right after filling; the memfd keeps the pixels for the pool.
    munmap(pixels, size);
    struct wl_shm_pool* pool = wl_shm_create_pool(c->shm, fd, (int32_t)size);
    struct wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer outlives its pool and the closed fd, because the compositor keeps its own
    // reference to the memory.
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_buffer_add_listener(buffer, &buffer_listener, NULL);
    return buffer;
}

static void surface_configure(void* data, struct xdg_surface* xdg_surface, uint32_t serial) {
    struct client* c = data;
    // The configure is acknowledged before the commit that answers it.
    xdg_surface_ack_configure(xdg_surface, serial);
    wl_surface_attach(c->surface, draw(c), 0, 0);
    // The whole surface is marked damaged, since every pixel is new.
    wl_surface_damage(c->surface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(c->surface);
    if (!c->mapped) {
        c->mapped = true;
        printf("mapped\n");
        fflush(stdout);
    }
}

static const struct xdg_surface_listener surface_listener = {surface_configure};

// Only stores the size. The xdg_surface configure that follows it draws a buffer at that size.
static void toplevel_configure(void* data, struct xdg_toplevel* toplevel, int32_t width, int32_t height,
                               struct wl_array* states) {
    struct client* c = data;
    (void)toplevel, (void)states;
    c->width = width;
    c->height = height;
}

// The compositor asked the window to close, so the process ends at once.
static void toplevel_close(void* data, struct xdg_toplevel* toplevel) {
    (void)data, (void)toplevel;
    exit(0);
}

static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close};

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <app_id> [--fullscreen]\n", argv[0]);
        return 2;
    }
    // Only argv[2] is checked for the flag.
    const bool fullscreen = argc > 2 && strcmp(argv[2], "--fullscreen") == 0;
    struct wl_display* display = wl_display_connect(NULL);
    if (display == NULL) {
        fprintf(stderr, "cannot connect to the Wayland display\n");
        return 1;
    }
    struct client c = {0};
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &c);
    // The roundtrip delivers the registry's globals before they are checked.
    wl_display_roundtrip(display);
    if (c.compositor == NULL || c.shm == NULL || c.wm_base == NULL) {
        fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(c.wm_base, &wm_base_listener, NULL);
    c.surface = wl_compositor_create_surface(c.compositor);
    c.xdg_surface = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
    xdg_surface_add_listener(c.xdg_surface, &surface_listener, &c);
    c.toplevel = xdg_surface_get_toplevel(c.xdg_surface);
    xdg_toplevel_add_listener(c.toplevel, &toplevel_listener, &c);
    xdg_toplevel_set_app_id(c.toplevel, argv[1]);
    xdg_toplevel_set_title(c.toplevel, argv[1]);
    // A NULL output leaves the choice of screen to the compositor.
    if (fullscreen) xdg_toplevel_set_fullscreen(c.toplevel, NULL);
    // This first commit carries no buffer and asks the compositor for the initial configure that
    // the drawing waits for.
    wl_surface_commit(c.surface);
    // Runs until dispatching fails, as it does when the compositor goes away.
    while (wl_display_dispatch(display) != -1) {
    }
    return 0;
}
