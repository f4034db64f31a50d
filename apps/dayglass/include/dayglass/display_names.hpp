// Display names of executables: the Name of the desktop entry that starts the executable, else its file name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dayglass {

inline constexpr std::size_t kDisplayNameMaxChars = 64;

// The "applications" folders of the XDG data folders in precedence order: $XDG_DATA_HOME (else
// ~/.local/share), then each of $XDG_DATA_DIRS (else /usr/local/share:/usr/share).
std::vector<std::filesystem::path> xdg_application_dirs();

// Maps executables to the Name of the desktop entry whose Exec or TryExec program they are. The folders are
// scanned once, on the first look-up; an entry id found in an earlier folder hides the same id further on, and
// an executable that entries of different names start is left without a name.
class DesktopEntryIndex {
public:
    explicit DesktopEntryIndex(std::vector<std::filesystem::path> application_dirs);

    // The entry's Name, unescaped but otherwise as written; none when no entry starts `exe`.
    std::optional<std::string> name_for(const std::filesystem::path& exe);

private:
    void scan();

    std::vector<std::filesystem::path> dirs_;
    bool scanned_ = false;
    std::unordered_map<std::string, std::optional<std::string>> by_exe_;  // none: claimed by several names
};

// The name without its ".exe" suffix (ASCII case ignored); the file name of `image_path` otherwise whole.
std::string file_name_display(std::string_view image_path);

// The desktop entry's name trimmed of white space and cut to 64 characters, or the file-name rule when there is
// no entry or its name is blank.
std::string display_name(DesktopEntryIndex& index, const std::filesystem::path& image_path);

}  // namespace dayglass
