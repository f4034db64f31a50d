// Display names of executables: the Name of the desktop entry that starts the executable, else its file name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dayglass {

inline constexpr std::size_t kDisplayNameMaxChars = 64;

// The "applications" folders of the XDG data folders in precedence order: $XDG_DATA_HOME (else
// ~/.local/share), then each of $XDG_DATA_DIRS (else /usr/local/share:/usr/share), then Flatpak's exports (the
// user's, then the system's) unless listed already.
std::vector<std::filesystem::path> xdg_application_dirs();

// What a desktop entry says of the application a Wayland compositor names by its app_id.
struct AppEntry {
    std::string name;               // its Name, unescaped but otherwise as written
    std::filesystem::path program;  // the program the application runs, whose file name is its key: the Exec
                                    // (else TryExec) program found on PATH, as its real path; a Flatpak app's
                                    // command; empty when none is found
};

// Maps executables to the Name of the desktop entry whose Exec or TryExec program they are. The folders are
// scanned on the first look-up and again only through rescan_if_changed; an entry id found in an earlier folder
// hides the same id further on, and an executable that entries of different names start is left without a name.
class DesktopEntryIndex {
public:
    explicit DesktopEntryIndex(std::vector<std::filesystem::path> application_dirs);

    // The entry's Name, unescaped but otherwise as written; none when no entry starts `exe`.
    std::optional<std::string> name_for(const std::filesystem::path& exe);

    // The entry of an application id: the entry named <app_id>.desktop (the id's folder parts joined with "-"),
    // else the one whose StartupWMClass is the id; both compared without regard to ASCII case. None when there
    // is neither.
    std::optional<AppEntry> entry_for_app_id(std::string_view app_id);

    // Scans the folders again when one of them (or a folder below them) was created, removed or had entries
    // added, removed or renamed since the last scan, as an installation does; true when it scanned. Costs one
    // stat per folder otherwise.
    bool rescan_if_changed();
    // Counts the scans made so far: a name looked up at an older count may have changed since.
    std::uint64_t scans() const { return scans_; }

private:
    struct FolderStamp {
        std::filesystem::path path;
        std::optional<std::int64_t> mtime_ns;  // none: the folder did not exist
        friend bool operator==(const FolderStamp&, const FolderStamp&) = default;
    };

    void scan();
    static FolderStamp stamp(const std::filesystem::path& folder);

    std::vector<std::filesystem::path> dirs_;
    bool scanned_ = false;
    std::uint64_t scans_ = 0;
    std::vector<FolderStamp> stamps_;  // every folder the last scan looked into
    std::unordered_map<std::string, std::optional<std::string>> by_exe_;  // none: claimed by several names
    std::unordered_map<std::string, AppEntry> by_app_id_;    // by the entry id, lower-case
    std::unordered_map<std::string, AppEntry> by_wm_class_;  // by StartupWMClass, lower-case; the first wins
};

// A program name (without a slash) found on PATH, as its real path.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The name without its ".exe" suffix (ASCII case ignored); the file name of `image_path` otherwise whole.
std::string file_name_display(std::string_view image_path);

// The desktop entry's name trimmed of white space and cut to 64 characters; none when there is no entry or its
// name is blank.
std::optional<std::string> entry_display_name(DesktopEntryIndex& index, const std::filesystem::path& image_path);

// entry_display_name, else the file-name rule.
std::string display_name(DesktopEntryIndex& index, const std::filesystem::path& image_path);

}  // namespace dayglass
