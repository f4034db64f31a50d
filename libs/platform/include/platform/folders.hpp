// Folders: where the user's configuration, data, temporary files and autostart entries live.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class Folders {
public:
    virtual ~Folders() = default;

    // $XDG_CONFIG_HOME, else ~/.config. None when neither it nor the home folder is known.
    virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
    // $XDG_DATA_HOME, else ~/.local/share. None when neither it nor the home folder is known.
    virtual std::optional<std::filesystem::path> local_app_data() const = 0;
    // $TMPDIR, else /tmp.
    virtual std::filesystem::path temp() const = 0;
    // The LOCALAPPDATA environment value when set and not empty, else local_app_data().
    virtual std::optional<std::filesystem::path> local_app_data_env() const = 0;
    // $XDG_RUNTIME_DIR, else temp().
    virtual std::filesystem::path runtime() const = 0;
    // roaming_app_data()/autostart: the user's autostart entries.
    virtual std::optional<std::filesystem::path> user_autostart() const = 0;
    // /etc/xdg/autostart: the machine-wide autostart entries.
    virtual std::filesystem::path machine_autostart() const = 0;
};

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The Linux rules over the process environment (or over `env` when given; tests pass their own).
// Environment values that are empty or not absolute paths count as unset.
std::unique_ptr<Folders> make_linux_folders(EnvLookup env = {});

}  // namespace platform
