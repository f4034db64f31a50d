// The start-up load shared by settings.json and consent.json: an unreadable file is set aside, a missing or
// set-aside file is restored from its ".bak.json" copy, and a good file refreshes that copy.
#pragma once

#include "kelvra/files.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace kelvra {

// The outcome of reading one JSON state file with its reader.
template <class T>
using JsonFileLoad = FileLoad<T>;

template <class T>
struct StateFileLoad {
    std::optional<T> value;          // none when neither the file nor its backup could be loaded
    std::optional<std::string> note;  // what the load had to repair, for app.log
};

// Reads a state file and hands its bytes to `parse` (JsonFileLoad<T>(std::string_view)); a file that does
// not exist is Missing, one that cannot be read Unreadable with the system's text.
template <class T, class Parse>
JsonFileLoad<T> read_state_file(const std::filesystem::path& path, Parse parse) {
    FileLoad<std::string> bytes = read_file_bytes(path);
    if (bytes.is_loaded()) return parse(bytes.value);
    if (bytes.is_missing()) return JsonFileLoad<T>::missing();
    return JsonFileLoad<T>::unreadable(std::move(bytes.error));
}

namespace detail {
// Copies the file's bytes to the backup when the backup is unreadable or differs; errors are dropped.
void refresh_backup(const std::filesystem::path& path, const std::filesystem::path& backup);
// Renames the file to "<stem>.corrupt-<unix seconds>.json" and returns the note naming both.
std::string set_aside_unreadable(const std::filesystem::path& path, const std::string& reader_error);
}  // namespace detail

// read: JsonFileLoad<T>(const path&); write: base::Status(const path&, const T&).
template <class T, class Reader, class Writer>
StateFileLoad<T> load_state_file(const std::filesystem::path& path, Reader read, Writer write) {
    const std::filesystem::path backup = sibling_path(path, ".bak.json");
    JsonFileLoad<T> file = read(path);
    if (file.is_loaded()) {
        detail::refresh_backup(path, backup);
        return {std::move(file.value), std::nullopt};
    }

    std::optional<std::string> note;
    if (file.is_unreadable()) note = detail::set_aside_unreadable(path, file.error);

    JsonFileLoad<T> saved = read(backup);
    if (!saved.is_loaded()) return {std::nullopt, std::move(note)};

    if (note) {
        (void)write(path, saved.value);
        note = *note + "; restored from " + file_name_text(backup);
    } else {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) (void)write(path, saved.value);
        note = file_name_text(path) + " was missing; restored from " + file_name_text(backup);
    }
    return {std::move(saved.value), std::move(note)};
}

}  // namespace kelvra
