#include "dayglass/display_names.hpp"

#include "dayglass/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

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

// The program of an Exec line: its first argument, double quotes and their backslash escapes removed.
std::string exec_program(std::string_view exec) {
    std::size_t i = exec.find_first_not_of(' ');
    if (i == std::string_view::npos) return {};
    std::string out;
    if (exec[i] == '"') {
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            out.push_back(exec[i]);
        }
        return out;
    }
    const std::size_t end = exec.find(' ', i);
    return std::string(exec.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
}

// The program as a path (looked up in PATH when it has no slash) and, when different, its real path.
std::vector<std::string> program_paths(const std::string& program, const std::vector<std::string>& search) {
    std::vector<std::string> out;
    if (program.empty()) return out;
    fs::path found;
    if (program.find('/') != std::string::npos) {
        found = program;
    } else {
        for (const auto& dir : search) {
            fs::path candidate = fs::path(dir) / program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                found = std::move(candidate);
                break;
            }
        }
    }
    if (found.empty() || !found.is_absolute()) return out;
    out.push_back(found.native());
    std::error_code ec;
    const fs::path real = fs::canonical(found, ec);
    if (!ec && real != found) out.push_back(real.native());
    return out;
}

struct Entry {
    bool hidden = false;
    std::string name, exec, try_exec;
};

Entry read_entry(const fs::path& file) {
    Entry entry;
    std::ifstream in(file);
    std::string line;
    bool in_main_group = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string_view key(line.data(), eq);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        std::string_view value(line);
        value.remove_prefix(eq + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (key == "Name") entry.name = unescape_value(value);
        else if (key == "Exec") entry.exec = unescape_value(value);
        else if (key == "TryExec") entry.try_exec = unescape_value(value);
        else if (key == "Hidden") entry.hidden = value == "true";
    }
    return entry;
}

}  // namespace

std::vector<fs::path> xdg_application_dirs() {
    std::vector<fs::path> dirs;
    if (auto home = env_path("XDG_DATA_HOME")) {
        dirs.push_back(*home / "applications");
    } else if (auto user = env_path("HOME")) {
        dirs.push_back(*user / ".local/share/applications");
    }
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::vector<std::string> system = split(data_dirs != nullptr ? data_dirs : "", ':');
    if (system.empty()) system = {"/usr/local/share", "/usr/share"};
    for (const auto& d : system) {
        if (!d.empty() && d[0] == '/') dirs.push_back(fs::path(d) / "applications");
    }
    return dirs;
}

DesktopEntryIndex::DesktopEntryIndex(std::vector<fs::path> application_dirs) : dirs_(std::move(application_dirs)) {}

DesktopEntryIndex::FolderStamp DesktopEntryIndex::stamp(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderStamp{folder, std::nullopt};
    return FolderStamp{folder, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool DesktopEntryIndex::rescan_if_changed() {
    if (!scanned_) return false;  // the first look-up scans anyway
    const bool changed = std::any_of(stamps_.begin(), stamps_.end(),
                                     [](const FolderStamp& seen) { return stamp(seen.path) != seen; });
    if (!changed) return false;
    by_exe_.clear();
    scan();
    return true;
}

void DesktopEntryIndex::scan() {
    scanned_ = true;
    ++scans_;
    stamps_.clear();
    for (const auto& dir : dirs_) stamps_.push_back(stamp(dir));
    const char* path_env = std::getenv("PATH");
    const std::vector<std::string> search = split(path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin", ':');
    std::set<std::string> seen_ids;
    for (const auto& dir : dirs_) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& file = it->path();
            if (it->is_directory(ec)) {
                stamps_.push_back(stamp(file));
                continue;
            }
            if (file.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
            std::string id = file.lexically_relative(dir).native();
            for (char& c : id) {
                if (c == '/') c = '-';
            }
            if (!seen_ids.insert(std::move(id)).second) continue;  // hidden by an earlier folder
            const Entry entry = read_entry(file);
            if (entry.hidden || entry.name.empty()) continue;
            std::set<std::string> paths;
            for (auto& p : program_paths(entry.try_exec, search)) paths.insert(std::move(p));
            for (auto& p : program_paths(exec_program(entry.exec), search)) paths.insert(std::move(p));
            for (const auto& p : paths) {
                const auto [it, inserted] = by_exe_.emplace(p, entry.name);
                // An executable that several applications start (an interpreter, a launcher) names none of them.
                if (!inserted && it->second && *it->second != entry.name) it->second.reset();
            }
        }
    }
}

std::optional<std::string> DesktopEntryIndex::name_for(const fs::path& exe) {
    if (!scanned_) scan();
    const auto it = by_exe_.find(exe.native());
    if (it == by_exe_.end()) return std::nullopt;
    return it->second;  // none when ambiguous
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

std::optional<std::string> entry_display_name(DesktopEntryIndex& index, const fs::path& image_path) {
    const auto name = index.name_for(image_path);
    if (!name) return std::nullopt;
    std::string trimmed = trim_unicode_space(utf8_lossy(*name));
    if (trimmed.empty()) return std::nullopt;
    return utf8_prefix(trimmed, kDisplayNameMaxChars);
}

std::string display_name(DesktopEntryIndex& index, const fs::path& image_path) {
    return entry_display_name(index, image_path).value_or(file_name_display(image_path.native()));
}

}  // namespace dayglass
