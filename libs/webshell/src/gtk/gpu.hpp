// Whether the web engine may composite with the GPU. Where the only GL is a software one (llvmpipe: no GPU, or a
// virtual X server), GL compositing costs a pool of rendering threads and tens of megabytes for nothing, so the
// engine paints on the CPU instead. Decided from the X server's direct-rendering extensions and the kernel's
// render nodes, without loading any GL driver.
#pragma once

#include <filesystem>

namespace webshell::detail {

// The facts the choice rests on.
struct GpuFacts {
    bool software_forced = false;  // LIBGL_ALWAYS_SOFTWARE is set to a true value
    bool server_has_dri = false;   // the X server offers direct rendering (DRI3 or DRI2); Xvfb does not
    bool hardware_render_node = false;  // a DRM render node whose driver is not a software one
};

// A render node under `dri` (e.g. /dev/dri/renderD128) whose kernel driver, as `sysfs_drm` names it
// (/sys/class/drm/renderD128/device/driver), is not a software stand-in (vgem, vkms).
bool has_hardware_render_node(const std::filesystem::path& dri = "/dev/dri",
                              const std::filesystem::path& sysfs_drm = "/sys/class/drm");

bool gpu_compositing(const GpuFacts& facts);

// The facts of the display DISPLAY names (a connection of its own, closed again).
GpuFacts gpu_facts_of_display();

// Decides once for the process, before the web engine is loaded: without GPU compositing the engine's GPU
// renderer is switched off too (WEBKIT_DISABLE_DMABUF_RENDERER, unless the user set it), since it would bring
// a software GL driver into the program itself. Later calls answer the first decision.
bool decide_gpu_compositing();

}  // namespace webshell::detail
