// Where an installation for the current user lives: the program folder under ~/.local/lib, the link in
// ~/.local/bin, the desktop entry and icons under the XDG data folder, the autostart entry under the XDG
// configuration folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "platform/folders.hpp"

namespace dayglass::setup {

struct Layout {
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
};

// The layout for `home` and the user's XDG folders.
base::Result<Layout> user_layout(const std::filesystem::path& home, const platform::Folders& folders);

// $HOME; empty when it is not set.
std::filesystem::path home_folder();

// The key of the per-user values that the installer and the uninstaller share with the application.
std::string app_key();

}  // namespace dayglass::setup
