/*
 * Resolves the user's folders from environment variables in the XDG base-directory layout, falling
 * back to the home folder. Every lookup goes through the injected environment function, so tests
 * can supply their own values, and a variable counts only when it holds an absolute path.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

class LinuxFolders final : public Folders {
public:
    explicit LinuxFolders(EnvLookup env) : env_(std::move(env)) {}

    std::optional<fs::path> roaming_app_data() const override { return xdg("XDG_CONFIG_HOME", ".config"); }
    std::optional<fs::path> local_app_data() const override { return xdg("XDG_DATA_HOME", ".local/share"); }
    // TMPDIR when absolute, otherwise /tmp, so this folder is never none, unlike the app-data
    // folders.
    fs::path temp() const override { return absolute_env("TMPDIR").value_or("/tmp"); }

    std::optional<fs::path> local_app_data_env() const override {
        if (auto value = absolute_env("LOCALAPPDATA")) return value;
        return local_app_data();
    }

    fs::path runtime() const override {
        if (auto value = absolute_env("XDG_RUNTIME_DIR")) return *value;
        return temp();
    }

    std::optional<fs::path> user_autostart() const override {
        auto config = roaming_app_data();
        if (!config) return std::nullopt;
        return *config / "autostart";
    }

    fs::path machine_autostart() const override { return "/etc/xdg/autostart"; }

private:
    // A variable that holds an absolute path; empty and relative values count as unset.
    std::optional<fs::path> absolute_env(const char* name) const {
        auto value = env_(name);
        if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
        return fs::path(*value);
    }

    // HOME wins; otherwise the password database entry for the real user id is read into a 16 KiB
    // buffer, and a lookup error, a missing entry or a relative home directory gives none.
    std::optional<fs::path> home() const {
        if (auto value = absolute_env("HOME")) return value;
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
        if (pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
        return fs::path(pw.pw_dir);
    }

    // With XDG_CONFIG_HOME unset and HOME=/home/a, roaming_app_data gives /home/a/.config; with
    // neither HOME nor a usable account entry it gives none.
    std::optional<fs::path> xdg(const char* name, const char* below_home) const {
        if (auto value = absolute_env(name)) return value;
        auto base = home();
        if (!base) return std::nullopt;
        return *base / below_home;
    }

    EnvLookup env_;
};

}  // namespace

std::unique_ptr<Folders> make_linux_folders(EnvLookup env) {
    // An empty lookup function is replaced by the process environment reader.
    if (!env) env = process_env;
    return std::make_unique<LinuxFolders>(std::move(env));
}

}  // namespace platform
