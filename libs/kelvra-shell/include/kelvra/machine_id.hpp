// The machine id shared by all of the maker's applications on this computer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {
class Folders;
}

namespace kelvra {

// An id kept in a file of its own.
struct StoredId {
    std::string id;
    bool created = false;  // true when this call made the id
};
using MachineId = StoredId;

// The UUID kept in the file at `path`, returned as stored (trimmed). When the file is missing or holds no
// UUID, a new version-4 id is written there (lower-case, hyphenated, no line end; parent folders created)
// and returned with created = true; when it cannot be written the new id is still returned.
StoredId read_or_create_id_file(const std::filesystem::path& path);

// The UUID kept in <shared data folder>/machine-id, returned as stored (trimmed). When the file is missing
// or holds no UUID, a new version-4 id is written there (lower-case, hyphenated, no line end) and returned
// with created = true; when it cannot be written the new id is still returned.
MachineId read_machine_id(const platform::Folders& folders);

// A new random version-4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();

// Whether the text is a UUID in a standard form: hyphenated, 32 plain hexadecimal digits, hyphenated in
// braces, or hyphenated after "urn:uuid:".
bool is_uuid_text(std::string_view text);

}  // namespace kelvra
