#include "dayglass/display_names.hpp"

#include "base/thread_name.hpp"
#include "dayglass/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace dayglass {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') return std::nullopt;  // unset, empty or relative: ignored
    return fs::path(value);
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(sep, start), text.size());
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The string-value escapes of desktop entries: \s \n \t \r \\.
std::string unescape_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        switch (value[++i]) {
            case 's': out.push_back(' '); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '\\': out.push_back('\\'); break;
            default:
                out.push_back('\\');
                out.push_back(value[i]);
        }
    }
    return out;
}

// The arguments of an Exec line: separated by spaces, an argument in double quotes keeping its spaces, with
// backslash escaping the next character inside the quotes.
std::vector<std::string> exec_arguments(std::string_view exec) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        while (i < exec.size() && exec[i] != ' ') {
            if (exec[i] != '"') {
                arg.push_back(exec[i++]);
                continue;
            }
            for (++i; i < exec.size() && exec[i] != '"'; ++i) {
                if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
                arg.push_back(exec[i]);
            }
            ++i;  // the closing quote
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string base_name(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Where the program starts in an Exec line's arguments: after "env" with its options and VAR=value settings.
std::size_t program_index(const std::vector<std::string>& args) {
    std::size_t i = 0;
    if (i < args.size() && base_name(args[i]) == "env") {
        for (++i; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "-u" || a == "--unset" || a == "-C" || a == "--chdir") {
                ++i;  // the option's value
            } else if (a == "--") {
                ++i;
                break;
            } else if (!(a.starts_with('-') || a.find('=') != std::string::npos)) {
                break;
            }
        }
    }
    return i;
}

// Finds programs by name in the folders of a search path, as a shell does. With `listed`, each folder is read once,
// at its first use, and only the names it holds are checked: cheaper for the many look-ups of a scan, dearer
// for a single one.
class ProgramSearch {
public:
    ProgramSearch(std::vector<std::string> dirs, bool listed)
        : dirs_(std::move(dirs)), listed_(listed), listings_(dirs_.size()) {}

    // The first executable `name` (without a slash) in the folders, joined to its folder; none when none is.
    std::optional<fs::path> find(const std::string& name) {
        for (std::size_t i = 0; i < dirs_.size(); ++i) {
            if (listed_ && !may_hold(i, name)) continue;
            fs::path candidate = fs::path(dirs_[i]) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::nullopt;
    }

private:
    struct Listing {
        bool read = false;      // the folder was read (or tried)
        bool complete = false;  // and all of it
        std::unordered_set<std::string> names;
    };

    // False only when the folder's whole listing lacks the name.
    bool may_hold(std::size_t i, const std::string& name) {
        Listing& listing = listings_[i];
        if (!listing.read) {
            listing.read = true;
            std::error_code ec;
            fs::directory_iterator it(dirs_[i], ec);
            for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
                listing.names.insert(it->path().filename().native());
            // A folder that is not there holds nothing; one that cannot be read may hold anything.
            listing.complete =
                !ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
        }
        return !listing.complete || listing.names.contains(name);
    }

    std::vector<std::string> dirs_;
    bool listed_;
    std::vector<Listing> listings_;
};

std::vector<std::string> program_search_path() {
    const char* path_env = std::getenv("PATH");
    return split(path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin", ':');
}

// The program as a path (looked up in the search path when it has no slash) and, when different, its real path.
std::vector<std::string> program_paths(const std::string& program, ProgramSearch& search) {
    std::vector<std::string> out;
    if (program.empty()) return out;
    fs::path found;
    if (program.find('/') != std::string::npos) {
        found = program;
    } else if (auto in_search = search.find(program)) {
        found = std::move(*in_search);
    }
    if (found.empty() || !found.is_absolute()) return out;
    out.push_back(found.native());
    std::error_code ec;
    const fs::path real = fs::canonical(found, ec);
    if (!ec && real != found) out.push_back(real.native());
    return out;
}

// The content of a regular file of at most kMaxDesktopEntryBytes; none for anything else, larger or unreadable.
// The size is checked on the open file, and the read stops past the limit, as the file may grow meanwhile.
std::optional<std::string> read_small_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= off_t{kMaxDesktopEntryBytes};
    if (ok) {
        text.resize(static_cast<std::size_t>(st.st_size) + 1);  // one byte more shows that it grew
        std::size_t have = 0;
        while (ok && have < text.size()) {
            const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) break;
            ok = n > 0;
            if (ok) have += static_cast<std::size_t>(n);
        }
        ok = ok && have <= kMaxDesktopEntryBytes;
        text.resize(have);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

// Calls `visit` with each line of `text`, without its line end (LF or CRLF).
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!visit(line)) return;
    }
}

struct Entry {
    bool hidden = false;
    std::string name, exec, try_exec, startup_wm_class;
};

// The main group's keys of an entry; none when the file is not one that can be read.
std::optional<Entry> read_entry(const fs::path& file) {
    const std::optional<std::string> text = read_small_file(file);
    if (!text) return std::nullopt;
    Entry entry;
    bool in_main_group = false;
    for_each_line(*text, [&](std::string_view line) {
        if (line.empty() || line[0] == '#') return true;
        if (line[0] == '[') {
            in_main_group = line == "[Desktop Entry]";
            return true;
        }
        if (!in_main_group) return true;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return true;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (key == "Name") entry.name = unescape_value(value);
        else if (key == "Exec") entry.exec = unescape_value(value);
        else if (key == "TryExec") entry.try_exec = unescape_value(value);
        else if (key == "StartupWMClass") entry.startup_wm_class = unescape_value(value);
        else if (key == "Hidden") entry.hidden = value == "true";
        return true;
    });
    return entry;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The value of `key` in the group `group` of a key file (a Flatpak app's metadata); empty when missing.
std::string key_file_value(const fs::path& file, std::string_view group, std::string_view key) {
    const std::optional<std::string> text = read_small_file(file);
    if (!text) return {};
    std::string value;
    bool in_group = false;
    for_each_line(*text, [&](std::string_view line) {
        if (!line.empty() && line[0] == '[') {
            in_group = line.size() == group.size() + 2 && line.substr(1, group.size()) == group && line.back() == ']';
            return true;
        }
        if (!in_group || line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') return true;
        value = line.substr(key.size() + 1);
        return false;
    });
    return value;
}

// The command a Flatpak app's exported entry runs ("flatpak run [options] <app> ..."): its --command option,
// else the "command" of the app's metadata in the installation whose exports hold the entry. Empty when
// neither is found.
std::string flatpak_command(const std::vector<std::string>& args, std::size_t program, const fs::path& entry_file) {
    std::size_t i = program + 1;
    while (i < args.size() && args[i] != "run") ++i;
    std::string app;
    for (++i; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.starts_with("--command=")) return a.substr(10);
        if (a == "--command" && i + 1 < args.size()) return args[i + 1];
        if (!a.starts_with('-')) {
            app = a;
            break;
        }
    }
    if (app.empty() || app.find('/') != std::string::npos) return {};
    // <installation>/exports/share/applications/<app>.desktop
    const fs::path exports = entry_file.parent_path().parent_path().parent_path();
    if (exports.filename() != "exports") return {};
    return key_file_value(exports.parent_path() / "app" / app / "current/active/metadata", "Application",
                          "command");
}

}  // namespace

std::vector<fs::path> xdg_application_dirs() {
    std::vector<fs::path> dirs;
    std::optional<fs::path> data_home = env_path("XDG_DATA_HOME");
    if (!data_home) {
        if (auto user = env_path("HOME")) data_home = *user / ".local/share";
    }
    if (data_home) dirs.push_back(*data_home / "applications");
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::vector<std::string> system = split(data_dirs != nullptr ? data_dirs : "", ':');
    if (system.empty()) system = {"/usr/local/share", "/usr/share"};
    for (const auto& d : system) {
        if (!d.empty() && d[0] == '/') dirs.push_back(fs::path(d) / "applications");
    }
    // Flatpak's exported entries, which a session started without Flatpak's profile script does not list.
    std::vector<fs::path> flatpak;
    if (data_home) flatpak.push_back(*data_home / "flatpak/exports/share/applications");
    flatpak.emplace_back("/var/lib/flatpak/exports/share/applications");
    for (auto& dir : flatpak) {
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    }
    return dirs;
}

namespace {

struct FolderStamp {
    fs::path path;
    std::optional<std::int64_t> mtime_ns;  // none: the folder did not exist
    friend bool operator==(const FolderStamp&, const FolderStamp&) = default;
};

FolderStamp stamp(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderStamp{folder, std::nullopt};
    return FolderStamp{folder, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void scan_on_own_thread(std::function<void()> scan) {
    std::thread([scan = std::move(scan)] {
        base::set_thread_name("dayglass-names");
        scan();
    }).detach();
}

}  // namespace

struct DesktopEntryIndex::Scan {
    std::vector<FolderStamp> stamps;  // every folder the scan looked into, as it was when the scan began
    std::unordered_map<std::string, std::optional<std::string>> by_exe;  // none: claimed by several names
    std::unordered_map<std::string, AppEntry> by_app_id;                 // by the entry id, lower-case
    std::unordered_map<std::string, AppEntry> by_wm_class;  // by StartupWMClass, lower-case; the first wins
};

struct DesktopEntryIndex::Mailbox {
    std::mutex mutex;
    std::shared_ptr<const Scan> finished;  // a result not taken in yet
};

DesktopEntryIndex::DesktopEntryIndex(std::vector<fs::path> application_dirs, ScanRunner run)
    : dirs_(std::move(application_dirs)), run_(std::move(run)), mailbox_(std::make_shared<Mailbox>()) {
    if (!run_) run_ = scan_on_own_thread;
}

bool DesktopEntryIndex::refresh(std::chrono::nanoseconds now) {
    const bool took = take_finished();
    if (scanning_ || !scan_due(now)) return took;
    started_at_ = now;
    scanning_ = true;
    try {
        run_([dirs = dirs_, search = program_search_path(), mailbox = mailbox_] {
            auto result = std::make_shared<const Scan>(read_folders(dirs, search));
            std::lock_guard lock(mailbox->mutex);
            mailbox->finished = std::move(result);
        });
    } catch (const std::system_error&) {
        scanning_ = false;  // no thread to scan on: tried again when the next scan is due
    }
    return take_finished() || took;
}

bool DesktopEntryIndex::scan_due(std::chrono::nanoseconds now) const {
    if (!started_at_) return true;
    if (now - *started_at_ < kDesktopEntryRescanInterval) return false;
    if (!current_) return true;  // the last one could not start
    return std::any_of(current_->stamps.begin(), current_->stamps.end(),
                       [](const FolderStamp& seen) { return stamp(seen.path) != seen; });
}

bool DesktopEntryIndex::take_finished() {
    if (!scanning_) return false;
    std::shared_ptr<const Scan> finished;
    {
        std::lock_guard lock(mailbox_->mutex);
        finished = std::move(mailbox_->finished);
    }
    if (!finished) return false;
    current_ = std::move(finished);
    scanning_ = false;
    ++scans_;
    return true;
}

DesktopEntryIndex::Scan DesktopEntryIndex::read_folders(const std::vector<fs::path>& dirs,
                                                        const std::vector<std::string>& search_path) {
    Scan out;
    ProgramSearch search(search_path, true);
    for (const auto& dir : dirs) out.stamps.push_back(stamp(dir));
    std::set<std::string> seen_ids;
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& file = it->path();
            if (it->is_directory(ec)) {
                out.stamps.push_back(stamp(file));
                continue;
            }
            if (file.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
            std::string id = file.lexically_relative(dir).native();
            for (char& c : id) {
                if (c == '/') c = '-';
            }
            if (!seen_ids.insert(id).second) continue;  // hidden by an earlier folder
            const std::optional<Entry> entry = read_entry(file);
            if (!entry || entry->hidden || entry->name.empty()) continue;
            const auto args = exec_arguments(entry->exec);
            const std::size_t at = program_index(args);
            const auto exec_paths = program_paths(at < args.size() ? args[at] : std::string(), search);
            const auto try_paths = program_paths(entry->try_exec, search);

            // The application's key is the file name of the program it runs, as its process's executable shows
            // it: the real path of the program, or the command a Flatpak app runs inside its sandbox.
            AppEntry app{entry->name, {}};
            if (at < args.size() && base_name(args[at]) == "flatpak") app.program = flatpak_command(args, at, file);
            else if (!exec_paths.empty()) app.program = exec_paths.back();
            else if (!try_paths.empty()) app.program = try_paths.back();
            id.resize(id.size() - std::string_view(".desktop").size());
            if (!entry->startup_wm_class.empty()) out.by_wm_class.emplace(ascii_lower(entry->startup_wm_class), app);
            out.by_app_id.emplace(ascii_lower(id), std::move(app));
            std::set<std::string> paths;
            paths.insert(try_paths.begin(), try_paths.end());
            paths.insert(exec_paths.begin(), exec_paths.end());
            for (const auto& p : paths) {
                const auto [named, inserted] = out.by_exe.emplace(p, entry->name);
                // An executable that several applications start (an interpreter, a launcher) names none of them.
                if (!inserted && named->second && *named->second != entry->name) named->second.reset();
            }
        }
    }
    return out;
}

std::optional<std::string> DesktopEntryIndex::name_for(const fs::path& exe) {
    take_finished();
    if (!current_) return std::nullopt;
    const auto it = current_->by_exe.find(exe.native());
    if (it == current_->by_exe.end()) return std::nullopt;
    return it->second;  // none when ambiguous
}

std::optional<AppEntry> DesktopEntryIndex::entry_for_app_id(std::string_view app_id) {
    take_finished();
    if (!current_) return std::nullopt;
    const std::string key = ascii_lower(app_id);
    if (const auto it = current_->by_app_id.find(key); it != current_->by_app_id.end()) return it->second;
    if (const auto it = current_->by_wm_class.find(key); it != current_->by_wm_class.end()) return it->second;
    return std::nullopt;
}

std::optional<fs::path> find_program(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    ProgramSearch search(program_search_path(), false);
    auto paths = program_paths(std::string(name), search);
    if (paths.empty()) return std::nullopt;
    return fs::path(paths.back());
}

std::string file_name_display(std::string_view image_path) {
    const std::size_t slash = image_path.find_last_of('/');
    std::string name = utf8_lossy(slash == std::string_view::npos ? image_path : image_path.substr(slash + 1));
    if (name.size() >= 4) {
        std::string_view tail = std::string_view(name).substr(name.size() - 4);
        bool exe = tail[0] == '.';
        for (std::size_t i = 1; i < 4 && exe; ++i) exe = (tail[i] | 0x20) == ".exe"[i];
        if (exe) name.resize(name.size() - 4);
    }
    return name;
}

std::string entry_name_display(std::string_view name) {
    return utf8_prefix(trim_unicode_space(without_control_characters(utf8_lossy(name))), kDisplayNameMaxChars);
}

std::optional<std::string> entry_display_name(DesktopEntryIndex& index, const fs::path& image_path) {
    const auto name = index.name_for(image_path);
    if (!name) return std::nullopt;
    std::string shown = entry_name_display(*name);
    if (shown.empty()) return std::nullopt;
    return shown;
}

std::string display_name(DesktopEntryIndex& index, const fs::path& image_path) {
    return entry_display_name(index, image_path).value_or(file_name_display(image_path.native()));
}

}  // namespace dayglass
