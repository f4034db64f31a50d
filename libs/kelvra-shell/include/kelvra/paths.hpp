// Where the shell keeps its files: the data folder chosen at start and published once for the whole
// process, and the folder shared by all of the maker's applications.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Folders;
}

namespace kelvra {

struct DataFolderChoice {
    std::filesystem::path folder;
    std::optional<std::string> note;  // for app.log as "data: <note>"; none when the first candidate served
};

// The first writable of <roaming app data>/<identifier>, <local app data>/<identifier> and
// <temp>/<identifier> (created with its parents and probed with a ".write-test" file); the bare temporary
// folder when none is writable.
DataFolderChoice choose_data_folder(const platform::Folders& folders, std::string_view identifier);

// Set the process-wide data folder and version text, each once: the first publication of each wins, later
// ones are ignored. The application's start publishes the folder first (a panic from then on writes its entry
// there) and the version once the application is built.
void publish_data_folder(std::filesystem::path folder);
void publish_version(std::string version);
void publish_data_folder(std::filesystem::path folder, std::string version);

// The published data folder; <temp>/Kelvra when nothing was published.
std::filesystem::path data_folder();

// The published version text; "?" when nothing was published.
std::string published_version();

// The per-user folder of all of the maker's applications: LOCALAPPDATA (or the local data folder) joined
// with "Kelvra", else <temp>/Kelvra. Computed on every call, never created here.
std::filesystem::path shared_data_folder(const platform::Folders& folders);

}  // namespace kelvra
