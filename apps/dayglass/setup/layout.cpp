/*
 * Builds the per-user Layout from HOME and the XDG folders, splits the compiled-in list of release
 * icons, and decides which paths an install may have written, so that removals from a manifest are
 * confined to those places.
 */
#include "layout.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "context.hpp"

namespace dayglass::setup {

namespace fs = std::filesystem;

base::Result<Layout> user_layout(const fs::path& home, const platform::Folders& folders) {
    // Every other path is derived from home, so a relative or empty one is refused before anything
    // is built.
    if (home.empty() || !home.is_absolute())
        return base::Error{"the home folder is unknown (HOME is not an absolute path)"};
    const std::optional<fs::path> data = folders.local_app_data();
    const std::optional<fs::path> autostart = folders.user_autostart();
    if (!data || !autostart) return base::Error{"the XDG data and configuration folders are unknown"};

    Layout layout;
    layout.home = home;
    layout.data_folder = *data;
    layout.lib_folder = home / ".local" / "lib";
    layout.program_folder = layout.lib_folder / "dayglass";
    layout.program = layout.program_folder / "dayglass";
    layout.uninstaller = layout.program_folder / "uninstall";
    layout.link = home / ".local" / "bin" / "dayglass";
    layout.desktop_entry = *data / "applications" / "dayglass.desktop";
    layout.icon_theme = *data / "icons" / "hicolor";
    layout.autostart_entry = *autostart / (std::string(kProductName) + ".desktop");
    return layout;
}

const std::vector<fs::path>& release_icons() {
    // Parsed once, on the first call. A value of "48x48/apps/dayglass.png,64x64/apps/dayglass.png"
    // gives two paths, and an empty value gives an empty list.
    static const std::vector<fs::path> icons = [] {
        std::vector<fs::path> paths;
        std::string_view rest = DAYGLASS_RELEASE_ICONS;
        while (!rest.empty()) {
            const std::size_t end = rest.find(',');
            paths.emplace_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        }
        return paths;
    }();
    return icons;
}

bool Layout::is_installed_file(const fs::path& path) const {
    if (path == link || path == desktop_entry) return true;
    const fs::path apps = path.parent_path();
    const fs::path size = apps.parent_path();
    const fs::path size_name = size.filename();
    // For <theme>/32x32/apps/dayglass.png: apps ends in "apps", the size folder "32x32" sits
    // directly in the theme, so the name is checked next. The "." and ".." checks stop a path like
    // <theme>/../apps/x from passing as a size folder.
    if (apps.filename() != "apps" || size.parent_path() != icon_theme || size_name.empty() || size_name == "." ||
        size_name == "..") {
        return false;
    }
    return std::any_of(release_icons().begin(), release_icons().end(),
                       [&](const fs::path& icon) { return icon.filename() == path.filename(); });
}

fs::path Layout::written_into(const fs::path& path) const {
    // The link and the desktop entry live directly in their folders; an icon's removal starts at
    // the theme folder, above its size folder.
    if (path == link || path == desktop_entry) return path.parent_path();
    return icon_theme;
}

fs::path home_folder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? fs::path(home) : fs::path{};
}

fs::path temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

std::string app_key() { return "Software\\Kelvra\\" + std::string(kIdentifier); }

}  // namespace dayglass::setup
