// File helpers shared by every state file: whole-file reads, the atomic replace, sibling names and the
// byte-order-mark strip.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvra {

// The outcome of reading one file: its content, "the file does not exist", or an error text.
template <class T>
struct FileLoad {
    enum class Kind { Loaded, Missing, Unreadable };

    Kind kind = Kind::Missing;
    T value{};
    std::string error;

    static FileLoad loaded(T v) { return FileLoad{Kind::Loaded, std::move(v), {}}; }
    static FileLoad missing() { return FileLoad{Kind::Missing, T{}, {}}; }
    static FileLoad unreadable(std::string text) { return FileLoad{Kind::Unreadable, T{}, std::move(text)}; }

    bool is_loaded() const { return kind == Kind::Loaded; }
    bool is_missing() const { return kind == Kind::Missing; }
    bool is_unreadable() const { return kind == Kind::Unreadable; }
};

// Reads a whole file: Missing only when it does not exist, Unreadable with the system's error text otherwise.
FileLoad<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes `bytes` to `<stem>.tmp` beside the target, flushes it to disk, then renames it over the target and
// flushes the folder. Missing parent folders are created first. On failure the target is unchanged and the
// temporary file is removed. Writers of this process that share a temporary name take turns, so threads may
// save the same file at once.
base::Status atomic_write(const std::filesystem::path& target, std::string_view bytes);

// atomic_write for files that several processes may replace at once: each write has a temporary file of its
// own ("<stem>.tmp-<process id>-<number>", created new), removed again when the write fails.
base::Status atomic_write_private_temp(const std::filesystem::path& target, std::string_view bytes);

// A file name as atomic_write_private_temp names its temporary files, split into the target's stem and the
// writing process's id; none for any other name.
struct PrivateTempName {
    std::string stem;
    std::uint32_t pid = 0;
};
std::optional<PrivateTempName> parse_private_temp_name(std::string_view file_name);

// The file stem of `path` (its name without the last extension, invalid UTF-8 replaced; "settings" when it
// has none) followed by `suffix`, in the same folder: settings.json + ".bak.json" -> settings.bak.json.
std::filesystem::path sibling_path(const std::filesystem::path& path, std::string_view suffix);

// The bytes without one leading UTF-8 byte-order mark (EF BB BF).
std::string_view strip_bom(std::string_view bytes);

// The last component of a path as display text (invalid UTF-8 replaced), for notes and log lines.
std::string file_name_text(const std::filesystem::path& path);

// An I/O error text in the form "<system message> (os error <code>)".
std::string os_error_text(int error_number);

}  // namespace kelvra
