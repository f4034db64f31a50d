/*
 * Backs the autostart API with XDG desktop entry files named <name>.desktop in the user or machine
 * autostart folder. The "Run value" is the entry's Exec key. "Startup approval" is made of its
 * Hidden and X-GNOME-Autostart-enabled keys. EntryLines loads a file as lines, edits keys only
 * inside the [Desktop Entry] group and writes every line back atomically, so unrelated lines
 * survive. Each writer reads the current file, or starts a fresh minimal entry when it can't,
 * changes its keys and writes it back. The readers return nullopt or off when the folder, the file
 * or the key is missing.
 */
#include "kelvra/autostart.hpp"

#include "kelvra/files.hpp"
#include "utf8.hpp"

#include "platform/folders.hpp"

#include <system_error>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

// group_start compares trimmed lines to this exact text, so a header with a different spelling or
// inner spaces is not found.
constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::string_view kExecKey = "Exec";
constexpr std::string_view kHiddenKey = "Hidden";
constexpr std::string_view kEnabledKey = "X-GNOME-Autostart-enabled";

// The lines of one desktop entry file, with just enough of the format to read and change keys of its
// [Desktop Entry] group and keep every other line as it was.
class EntryLines {
public:
    // Splits on '\n' and drops one trailing '\r', so a CRLF file is written back with LF. "a\nb\n"
    // gives ["a","b"]. An empty file loads as no lines rather than as nullopt.
    static std::optional<EntryLines> read(const fs::path& path) {
        const FileLoad<std::string> file = read_file_bytes(path);
        if (!file.is_loaded()) return std::nullopt;
        EntryLines entry;
        std::string_view rest = file.value;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            entry.lines_.emplace_back(line);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        }
        return entry;
    }

    // The minimal entry used when no readable file exists yet: the group header, Type and an
    // escaped Name.
    static EntryLines fresh(std::string_view name) {
        EntryLines entry;
        entry.lines_ = {std::string(kGroup), "Type=Application", "Name=" + escape_value(name)};
        return entry;
    }

    // The raw (still escaped) value of the key.
    std::optional<std::string_view> raw(std::string_view key) const {
        const std::optional<std::size_t> at = find(key);
        if (!at) return std::nullopt;
        std::string_view line = lines_[*at];
        line.remove_prefix(line.find('=') + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        return line;
    }
    std::optional<std::string> value(std::string_view key) const {
        const std::optional<std::string_view> text = raw(key);
        if (!text) return std::nullopt;
        return unescape_value(*text);
    }
    // Gives the whole stored line, including its original spacing and escapes.
    std::optional<std::string> line_of(std::string_view key) const {
        const std::optional<std::size_t> at = find(key);
        if (!at) return std::nullopt;
        return lines_[*at];
    }

    // Replaces the key's line or adds it at the end of the group (adding the group when missing).
    void set_line(std::string_view key, std::string line) {
        if (const std::optional<std::size_t> at = find(key)) {
            lines_[*at] = std::move(line);
            return;
        }
        std::optional<std::size_t> group = group_start();
        if (!group) {
            lines_.insert(lines_.begin(), std::string(kGroup));
            group = 0;
        }
        std::size_t end = group_end(*group);
        while (end > *group + 1 && trimmed(lines_[end - 1]).empty()) --end;
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(end), std::move(line));
    }
    void set(std::string_view key, std::string_view value) { set_line(key, std::string(key) + "=" + escape_value(value)); }
    // Only the first matching line in the group is removed.
    void remove(std::string_view key) {
        if (const std::optional<std::size_t> at = find(key)) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*at));
    }

    // Every line, the last one included, ends with '\n'.
    base::Status write(const fs::path& path) const {
        std::string text;
        for (const std::string& line : lines_) {
            text += line;
            text += '\n';
        }
        return atomic_write(path, text);
    }

private:
    static std::string_view trimmed(std::string_view line) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        return line;
    }
    // Any line starting with '[' after trimming ends the current group.
    static bool is_group_header(std::string_view line) { return trimmed(line).starts_with('['); }

    std::optional<std::size_t> group_start() const {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (trimmed(lines_[i]) == kGroup) return i;
        }
        return std::nullopt;
    }
    std::size_t group_end(std::size_t start) const {
        std::size_t i = start + 1;
        while (i < lines_.size() && !is_group_header(lines_[i])) ++i;
        return i;
    }
    // The first non-comment line in the group that has the key, then optional blanks, then '='.
    // "Exec" does not match "ExecX=" or a localized "Exec[de]=".
    std::optional<std::size_t> find(std::string_view key) const {
        const std::optional<std::size_t> start = group_start();
        if (!start) return std::nullopt;
        const std::size_t end = group_end(*start);
        for (std::size_t i = *start + 1; i < end; ++i) {
            std::string_view line = trimmed(lines_[i]);
            if (line.starts_with('#') || !line.starts_with(key)) continue;
            line.remove_prefix(key.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (line.starts_with('=')) return i;
        }
        return std::nullopt;
    }

    // Escapes of the desktop entry format's string values.
    static std::string escape_value(std::string_view text) {
        std::string out;
        for (const char c : text) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += c;
            }
        }
        return out;
    }
    // Unknown escapes are kept as a backslash plus the character, and so is a lone trailing
    // backslash: "a\sb" gives "a b" while "\q" stays "\q".
    static std::string unescape_value(std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\\' || i + 1 == text.size()) {
                out += text[i];
                continue;
            }
            switch (text[++i]) {
                case 's': out += ' '; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case '\\': out += '\\'; break;
                default: out += '\\'; out += text[i];
            }
        }
        return out;
    }

    std::vector<std::string> lines_;
};

// The raw values must match exactly: Hidden=true or X-GNOME-Autostart-enabled=false switches the
// entry off.
bool switched_off(const EntryLines& entry) {
    return entry.raw(kHiddenKey) == std::optional<std::string_view>("true") ||
           entry.raw(kEnabledKey) == std::optional<std::string_view>("false");
}

base::Result<fs::path> user_entry(const platform::Folders& folders, std::string_view name) {
    std::optional<fs::path> path = autostart_entry_path(folders, RunRoot::CurrentUser, name);
    if (!path) return base::Error{"the autostart folder is unknown"};
    return *path;
}

std::string fs_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace

// Covers enum values that none of the cases name.
std::string_view autostart_state_text(AutostartState state) {
    switch (state) {
        case AutostartState::on: return "on";
        case AutostartState::off: return "off";
        case AutostartState::disabledInWindows: return "disabledInWindows";
    }
    return "off";
}

// The machine folder is always known. The user folder can be unknown, which gives nullopt.
std::optional<fs::path> autostart_entry_path(const platform::Folders& folders, RunRoot root, std::string_view name) {
    const std::string file = std::string(name) + ".desktop";
    if (root == RunRoot::LocalMachine) return folders.machine_autostart() / file;
    std::optional<fs::path> folder = folders.user_autostart();
    if (!folder) return std::nullopt;
    return *folder / file;
}

// Wraps the path in double quotes and backslash-escapes ", `, $ and \, and doubles %: /opt/a$b/app
// gives "/opt/a\$b/app" --autostart. set() escapes that backslash again when writing, and value()
// removes one layer when reading.
std::string autostart_command_line(const fs::path& exe) {
    std::string quoted = "\"";
    for (const char c : exe.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\" --autostart";
}

// nullopt when the folder is unknown, the file can't be read or the group has no Exec key.
// Otherwise the unescaped value is made valid UTF-8.
std::optional<std::string> read_run_value(const platform::Folders& folders, RunRoot root, std::string_view name) {
    const std::optional<fs::path> path = autostart_entry_path(folders, root, name);
    if (!path) return std::nullopt;
    const std::optional<EntryLines> entry = EntryLines::read(*path);
    if (!entry) return std::nullopt;
    std::optional<std::string> exec = entry->value(kExecKey);
    if (!exec) return std::nullopt;
    return detail::utf8_lossy(*exec);
}

// Only Exec changes in an existing file. An unreadable file is replaced by a fresh entry.
base::Status write_run_value(const platform::Folders& folders, std::string_view name, std::string_view command) {
    base::Result<fs::path> path = user_entry(folders, name);
    if (!path) return base::Error{path.error()};
    EntryLines entry = EntryLines::read(*path).value_or(EntryLines::fresh(name));
    entry.set(kExecKey, command);
    return entry.write(*path);
}

// Only the current-user entry is consulted. A missing or unreadable file counts as not switched
// off.
bool startup_approved_disabled(const platform::Folders& folders, std::string_view name) {
    const std::optional<fs::path> path = autostart_entry_path(folders, RunRoot::CurrentUser, name);
    if (!path) return false;
    const std::optional<EntryLines> entry = EntryLines::read(*path);
    return entry && switched_off(*entry);
}

// Removing Hidden and setting the GNOME key to true undoes both ways of switching off that
// switched_off checks.
base::Status set_startup_approved_enabled(const platform::Folders& folders, std::string_view name) {
    base::Result<fs::path> path = user_entry(folders, name);
    if (!path) return base::Error{path.error()};
    EntryLines entry = EntryLines::read(*path).value_or(EntryLines::fresh(name));
    entry.remove(kHiddenKey);
    entry.set(kEnabledKey, "true");
    return entry.write(*path);
}

// A missing file or an unknown folder counts as success. A removal error is reported only while an
// Exec value can still be read.
base::Status delete_autostart_values(const platform::Folders& folders, std::string_view name) {
    const std::optional<fs::path> path = autostart_entry_path(folders, RunRoot::CurrentUser, name);
    if (!path) return {};
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec && read_run_value(folders, RunRoot::CurrentUser, name)) return base::Error{fs_error_text(ec)};
    return {};
}

// Without a readable Exec value the state is off, whatever the switch keys say.
AutostartState read_autostart_state(const platform::Folders& folders, std::string_view name) {
    if (!read_run_value(folders, RunRoot::CurrentUser, name)) return AutostartState::off;
    return startup_approved_disabled(folders, name) ? AutostartState::disabledInWindows : AutostartState::on;
}

// Gives the Hidden line, then the enabled line, as stored verbatim. nullopt when the file has
// neither.
std::optional<std::vector<std::string>> read_startup_approval(const platform::Folders& folders,
                                                              std::string_view name) {
    const std::optional<fs::path> path = autostart_entry_path(folders, RunRoot::CurrentUser, name);
    if (!path) return std::nullopt;
    const std::optional<EntryLines> entry = EntryLines::read(*path);
    if (!entry) return std::nullopt;
    std::vector<std::string> lines;
    for (const std::string_view key : {kHiddenKey, kEnabledKey}) {
        if (std::optional<std::string> line = entry->line_of(key)) lines.push_back(std::move(*line));
    }
    if (lines.empty()) return std::nullopt;
    return lines;
}

// Puts back lines like those from read_startup_approval, matched by key prefix and stored as
// given. Keys not in the list are left as they are.
base::Status write_startup_approval(const platform::Folders& folders, std::string_view name,
                                    const std::vector<std::string>& lines) {
    base::Result<fs::path> path = user_entry(folders, name);
    if (!path) return base::Error{path.error()};
    EntryLines entry = EntryLines::read(*path).value_or(EntryLines::fresh(name));
    for (const std::string_view key : {kHiddenKey, kEnabledKey}) {
        for (const std::string& line : lines) {
            if (line.starts_with(key)) entry.set_line(key, line);
        }
    }
    return entry.write(*path);
}

}  // namespace kelvra
