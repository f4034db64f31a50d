// UserStore: the per-user string values that other programs and our own parts look up by key and name.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform {

// A stored text of more UTF-16 units than this reads as none (the reader's buffer holds 512 units
// including the terminator).
inline constexpr std::size_t kUserStoreMaxUnits = 511;

class UserStore {
public:
    virtual ~UserStore() = default;

    // The text stored under subkey and value name (an empty name is the key's default value).
    // None when the key or value is missing, is not text, is longer than kUserStoreMaxUnits UTF-16 units
    // or the store cannot be read. An existing empty value gives an empty text.
    virtual std::optional<std::string> read_string(std::string_view subkey, std::string_view value_name) const = 0;

    // Stores a text value, creating the key when missing.
    virtual base::Status write_string(std::string_view subkey, std::string_view value_name, std::string_view text) = 0;
    // Removes one value; a missing key or value is success.
    virtual base::Status remove_value(std::string_view subkey, std::string_view value_name) = 0;
    // Removes a key with all its values; a missing key is success.
    virtual base::Status remove_key(std::string_view subkey) = 0;
};

// The store kept as JSON in `file` ({subkey: {value name: text}}), replaced atomically on every change.
std::unique_ptr<UserStore> make_json_user_store(std::filesystem::path file);

class Folders;
// The user's store: <roaming app data>/kelvra/registry.json. Without that folder reads give none and writes fail.
std::unique_ptr<UserStore> make_linux_user_store(const Folders& folders);

// UTF-16 length of UTF-8 text (a byte that does not start a valid sequence counts as one unit).
std::size_t utf16_units(std::string_view utf8);

}  // namespace platform
