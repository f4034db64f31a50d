/*
 * Works out which application is in front, as an AppIdentity keyed by the lower-cased file name of
 * its program. foreground_app starts from the foreground window. A window with a process is
 * resolved through that process's image path, and the packaged-app host is swapped for the process
 * owning one of its child windows. A window without a process goes to app_from_app_id, which looks
 * in the desktop entry index and then uses find_program.
 */
#include "dayglass/identity.hpp"

#include "dayglass/text.hpp"

namespace dayglass {

// Only the last path component is lowered, so paths ending in Foo.EXE and foo.exe both give the
// key foo.exe.
std::string app_key(const std::filesystem::path& image) { return unicode_lower(image.filename().native()); }

// Edges are compared inclusively, so a window larger than the monitor also counts: for a monitor
// spanning 0,0 to 1920,1080, a window spanning -8,-8 to 1928,1088 covers it, while one whose right
// edge is 1919 does not.
bool covers_monitor(const platform::Rect& window, const platform::Rect& monitor) {
    return window.left <= monitor.left && window.top <= monitor.top && window.right >= monitor.right &&
           window.bottom >= monitor.bottom;
}

bool fullscreen_and_busy(platform::Desktop& desktop) {
    if (!desktop.notification_busy()) return false;
    const auto front = desktop.foreground_window();
    if (!front) return false;
    const auto cls = desktop.window_class(front->id);
    // A class that cannot be read does not exclude the window; only these two class names do.
    if (cls && (*cls == "Progman" || *cls == "WorkerW")) return false;
    const auto rect = desktop.window_rect(front->id);
    if (!rect) return false;
    const auto monitor = desktop.nearest_monitor(front->id);
    if (!monitor) return false;
    return covers_monitor(*rect, monitor->full);
}

// Callback for for_each_child_window: a child with a known (non-zero) pid that differs from the
// host's is recorded in search.found_pid and answered with false, and every other child gets true.
bool find_hosted_app_window(platform::Desktop& desktop, platform::WindowId child, HostedAppSearch& search) {
    const std::uint32_t pid = desktop.window_process_id(child);
    if (pid != 0 && pid != search.host_pid) {
        search.found_pid = pid;
        return false;
    }
    return true;
}

AppIdentity app_from_app_id(DesktopEntryIndex& entries, std::string_view app_id, std::chrono::nanoseconds now) {
    std::string id = utf8_lossy(app_id);
    const bool names_a_program = !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
                                 without_control_characters(id) == id;
    std::optional<std::string> provisional_id;
    if (names_a_program) {
        auto entry = entries.entry_for_app_id(id);
        // On a miss the index is refreshed, and the lookup is repeated only when refresh returns
        // true.
        if (!entry && entries.refresh(now)) entry = entries.entry_for_app_id(id);  // installed since
        if (entry) {
            std::filesystem::path image = entry->program.empty() ? std::filesystem::path(id) : entry->program;
            std::string name = entry_name_display(entry->name);
            if (name.empty()) name = utf8_prefix(file_name_display(image.native()), kDisplayNameMaxChars);
            std::string key = app_key(image);
            return AppIdentity{std::move(image), std::move(key), std::move(name)};
        }
        provisional_id = id;
        if (auto program = find_program(id)) {
            std::string key = app_key(*program);
            return AppIdentity{std::move(*program), std::move(key), std::nullopt, std::move(provisional_id)};
        }
    }
    // Fallback: the id, stripped of control characters, serves as path, key source and name, so
    // Org.Example with no entry and no program gives the key org.example.
    id = without_control_characters(id);
    std::string key = unicode_lower(id);
    return AppIdentity{std::filesystem::path(id), std::move(key), std::move(id), std::move(provisional_id)};
}

std::optional<AppIdentity> foreground_app(platform::Desktop& desktop, platform::Processes& processes,
                                          DesktopEntryIndex& entries, std::chrono::nanoseconds now) {
    const auto front = desktop.foreground_window();
    if (!front) return std::nullopt;
    if (front->pid == 0) {
        // On X11 a window that names no process is not charged; a Wayland compositor names the application
        // instead of its process.
        if (desktop.foreground_source().kind == platform::ForegroundSourceKind::x11) return std::nullopt;
        if (desktop.session_locked()) return std::nullopt;
        return app_from_app_id(entries, front->app_id, now);
    }
    auto image = processes.image_path(front->pid);
    if (!image) return std::nullopt;
    std::string key = app_key(*image);

    // The foreground is read again and must still belong to the same process before its children
    // are searched.
    if (key == kPackagedAppHost) {
        const auto again = desktop.foreground_window();
        if (!again || again->pid != front->pid) return std::nullopt;
        HostedAppSearch search{front->pid, 0};
        desktop.for_each_child_window(
            again->id, [&](platform::WindowId child) { return find_hosted_app_window(desktop, child, search); });
        if (search.found_pid == 0) return std::nullopt;
        image = processes.image_path(search.found_pid);
        if (!image) return std::nullopt;
        key = app_key(*image);
    }

    // The lock screen is never charged: on this desktop it is a locked session rather than a process in front.
    if (key == kLockScreen || desktop.session_locked()) return std::nullopt;
    return AppIdentity{std::move(*image), std::move(key)};
}

}  // namespace dayglass
