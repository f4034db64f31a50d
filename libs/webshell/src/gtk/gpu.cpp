/*
 * Gathers three facts: whether LIBGL_ALWAYS_SOFTWARE is true, whether the X server offers DRI3 or
 * DRI2, and whether some render node has a kernel driver other than vgem or vkms. GPU compositing
 * is chosen only when software GL is not forced and both other facts hold. decide_gpu_compositing
 * computes this once per process; when the answer is no, it sets WEBKIT_DISABLE_DMABUF_RENDERER
 * without overwriting a value the user already set.
 */
#include "gpu.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace webshell::detail {

namespace {

// An unset or empty variable, "0" and "false" count as false; any other text, even "no", counts as
// true.
bool env_true(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return false;
    const std::string_view text(value);
    return !text.empty() && text != "0" && text != "false";
}

bool server_has_extension(xcb_connection_t* connection, const char* name) {
    // Blocks on the round trip to the server. A failed query yields a null reply and counts as
    // absent; free of a null pointer does nothing.
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
        connection, xcb_query_extension(connection, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const bool present = reply != nullptr && reply->present != 0;
    std::free(reply);
    return present;
}

}  // namespace

bool has_hardware_render_node(const std::filesystem::path& dri, const std::filesystem::path& sysfs_drm) {
    std::error_code ec;
    // Any iteration error ends the scan, so a missing or unreadable dri directory gives false.
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("renderD")) continue;
        // A node whose driver link cannot be read is skipped, and the error is cleared so the loop
        // goes on to the next entry.
        const auto driver = std::filesystem::read_symlink(sysfs_drm / name / "device" / "driver", ec);
        if (ec) {
            ec.clear();
            continue;
        }
        const std::string driver_name = driver.filename().string();
        // The first render node with any other driver is enough.
        if (driver_name != "vgem" && driver_name != "vkms") return true;
    }
    return false;
}

bool gpu_compositing(const GpuFacts& facts) {
    return !facts.software_forced && facts.server_has_dri && facts.hardware_render_node;
}

GpuFacts gpu_facts_of_display() {
    GpuFacts facts;
    facts.software_forced = env_true("LIBGL_ALWAYS_SOFTWARE");
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // On a connection error server_has_dri stays false. xcb_disconnect is still needed, because
    // xcb_connect returns a connection object even when it fails.
    if (xcb_connection_has_error(connection) == 0)
        facts.server_has_dri = server_has_extension(connection, "DRI3") || server_has_extension(connection, "DRI2");
    xcb_disconnect(connection);
    facts.hardware_render_node = has_hardware_render_node();
    return facts;
}

bool decide_gpu_compositing() {
    static std::once_flag once;
    static bool gpu = false;
    std::call_once(once, [] {
        gpu = gpu_compositing(gpu_facts_of_display());
        // The last argument 0 keeps a value the user already set for the variable.
        if (!gpu) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    });
    return gpu;
}

}  // namespace webshell::detail
