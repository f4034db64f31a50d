// Where an installation for the current user lives: the program folder under ~/.local/lib, the link in
// ~/.local/bin, the desktop entry and icons under the XDG data folder, the autostart entry under the XDG
// configuration folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/folders.hpp"

namespace dayglass::setup {

struct Layout {
    std::filesystem::path home;             // $HOME
    std::filesystem::path data_folder;      // $XDG_DATA_HOME, else ~/.local/share
    std::filesystem::path lib_folder;       // ~/.local/lib
    std::filesystem::path program_folder;   // ~/.local/lib/dayglass
    std::filesystem::path program;          // <program folder>/dayglass
    std::filesystem::path uninstaller;      // <program folder>/uninstall
    std::filesystem::path link;             // ~/.local/bin/dayglass
    std::filesystem::path desktop_entry;    // <data>/applications/dayglass.desktop
    std::filesystem::path icon_theme;       // <data>/icons/hicolor
    std::filesystem::path autostart_entry;  // <config>/autostart/Dayglass.desktop

    // What the program folder carries besides the two programs: the desktop entry as shipped (its Exec is
    // filled in at install) and the icons, laid out as in the hicolor theme.
    std::filesystem::path shipped_desktop_entry() const { return program_folder / "share" / "dayglass.desktop"; }
    std::filesystem::path shipped_icons() const { return program_folder / "share" / "icons" / "hicolor"; }
    // The list of what the install put outside the program folder (the link, the desktop entry, the icons),
    // which the uninstall program removes: each path followed by a NUL byte.
    std::filesystem::path manifest() const { return program_folder / "installed-files"; }
    // Whether `path` is one of the places outside the program folder that an install writes to: the link, the
    // desktop entry, or one of the release's icon names in an "apps" folder of a size folder of the icon theme
    // (any size, so that those of earlier releases count too). Lists of installed files are only followed there.
    bool is_installed_file(const std::filesystem::path& path) const;
    // The folder an install writes the installed file `path` into (~/.local/bin, the desktop entries' folder, the
    // icon theme), which removals of it start from: reached through the user's own links, as the install does.
    std::filesystem::path written_into(const std::filesystem::path& path) const;
    // The lock of installers and the uninstall program (the installer's script names the same file).
    std::filesystem::path setup_lock() const { return lib_folder / ".dayglass-install.lock"; }
};

// The icons a release ships, as paths below a hicolor theme folder ("48x48/apps/dayglass.png"): the installer
// copies these, and the uninstall program removes them when the install's list cannot be used.
const std::vector<std::filesystem::path>& release_icons();

// The layout for `home` and the user's XDG folders.
base::Result<Layout> user_layout(const std::filesystem::path& home, const platform::Folders& folders);

// $HOME; empty when it is not set.
std::filesystem::path home_folder();

// The temporary folder the installer's script keeps its archive in: $TMPDIR, else /tmp.
std::filesystem::path temp_folder();

// The key of the per-user values that the installer and the uninstaller share with the application.
std::string app_key();

}  // namespace dayglass::setup
