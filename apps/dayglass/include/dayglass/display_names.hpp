// Display names of executables: the Name of the desktop entry that starts the executable, else its file name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A desktop entry larger than this is skipped unread: no real one comes near it.
inline constexpr std::size_t kMaxDesktopEntryBytes = 1024 * 1024;
// A folder that keeps changing is scanned again at most once in this time.
inline constexpr std::chrono::seconds kDesktopEntryRescanInterval{60};

// Runs one scan of the application folders. The default starts a thread that ends with the scan.
using ScanRunner = std::function<void(std::function<void()> scan)>;

// Maps executables to the Name of the desktop entry whose Exec or TryExec program they are. An entry id found in
// an earlier folder hides the same id further on, and an executable that entries of different names start is
// left without a name.
//
// The folders are scanned through the runner, so no look-up waits for a scan: look-ups answer from the last
// scan that has ended (nothing before the first has), and refresh() starts the scans.
class DesktopEntryIndex {
public:
    explicit DesktopEntryIndex(std::vector<std::filesystem::path> application_dirs, ScanRunner run = {});
    DesktopEntryIndex(DesktopEntryIndex&&) = default;
    DesktopEntryIndex& operator=(DesktopEntryIndex&&) = default;

    // The entry's Name, unescaped but otherwise as written; none when no entry starts `exe`.
    std::optional<std::string> name_for(const std::filesystem::path& exe);

    // The entry of an application id: the entry named <app_id>.desktop (the id's folder parts joined with "-"),
    // else the one whose StartupWMClass is the id; both compared without regard to ASCII case. None when there
    // is neither.
    std::optional<AppEntry> entry_for_app_id(std::string_view app_id);

    // Starts the first scan; later ones when no scan is under way, the last began at least
    // kDesktopEntryRescanInterval before `now` (steady time) and one of the folders (or a folder below them) was
    // created, removed or had entries added, removed or renamed since, as an installation does. Costs one stat
    // per folder when a scan is due, nothing otherwise. True when it took in the result of a scan that has ended,
    // so that look-ups may answer differently now.
    bool refresh(std::chrono::nanoseconds now);
    // Counts the scans whose results were taken in: a name looked up at an older count may have changed since.
    std::uint64_t scans() const { return scans_; }

private:
    struct Scan;
    struct Mailbox;

    static Scan read_folders(const std::vector<std::filesystem::path>& dirs,
                             const std::vector<std::string>& search_path);
    bool take_finished();
    bool scan_due(std::chrono::nanoseconds now) const;

    std::vector<std::filesystem::path> dirs_;
    ScanRunner run_;
    std::shared_ptr<Mailbox> mailbox_;       // where a scan under way leaves its result
    std::shared_ptr<const Scan> current_;    // the last result taken in; null before the first
    std::optional<std::chrono::nanoseconds> started_at_;  // when the last scan began
    bool scanning_ = false;                  // a scan began and its result is not taken in yet
    std::uint64_t scans_ = 0;
};

// A program name (without a slash) found on PATH, as its real path.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The name without its ".exe" suffix (ASCII case ignored); the file name of `image_path` otherwise whole.
std::string file_name_display(std::string_view image_path);

// An entry's Name as a display name: ill-formed UTF-8 repaired, control characters removed, white space trimmed
// at both ends, cut to 64 characters.
std::string entry_name_display(std::string_view name);

// The desktop entry's name as entry_name_display gives it; none when there is no entry or its name is blank.
std::optional<std::string> entry_display_name(DesktopEntryIndex& index, const std::filesystem::path& image_path);

// entry_display_name, else the file-name rule.
std::string display_name(DesktopEntryIndex& index, const std::filesystem::path& image_path);

}  // namespace dayglass
