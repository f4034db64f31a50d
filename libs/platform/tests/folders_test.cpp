/*
 * Tests the Linux folder lookup with an injected environment reader. Each table case maps
 * variables to the paths every folder query must return. The cases show that empty or relative
 * values count as unset, and that the fallbacks are the home folder and /tmp. Two further tests
 * show the account's home folder is used when HOME is missing, and that the default reader asks
 * the real process environment at every call.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.hpp"

namespace {

using Env = std::map<std::string, std::string>;
using Path = std::optional<std::filesystem::path>;

// The lambda captures the map by value, so the returned object owns its own copy. Names absent
// from the map read as unset (nullopt).
std::unique_ptr<platform::Folders> folders_with(const Env& env) {
    return platform::make_linux_folders([env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(LinuxFolders, FollowTheEnvironmentAndFallBackToTheHomeFolder) {
    // Each row gives the environment and the expected answer of each query. The `what` text is
    // streamed into every failed expectation so the failing row can be told apart.
    struct Case {
        const char* what;
        Env env;
        Path roaming, local, local_env, user_autostart;
        std::filesystem::path temp, runtime;
    };
    // In the relative-values row, LOCALAPPDATA holds a Windows-style path, which is not absolute
    // on Linux. So local_app_data_env falls back to the data folder, like the other variables
    // there.
    const std::vector<Case> cases = {
        {"home only", {{"HOME", "/home/u"}},
         "/home/u/.config", "/home/u/.local/share", "/home/u/.local/share", "/home/u/.config/autostart", "/tmp", "/tmp"},
        {"every variable set",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"TMPDIR", "/t"},
          {"LOCALAPPDATA", "/l"}, {"XDG_RUNTIME_DIR", "/run/user/1"}},
         "/c", "/d", "/l", "/c/autostart", "/t", "/run/user/1"},
        {"empty values count as unset",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"TMPDIR", ""}, {"LOCALAPPDATA", ""},
          {"XDG_RUNTIME_DIR", ""}},
         "/home/u/.config", "/home/u/.local/share", "/home/u/.local/share", "/home/u/.config/autostart", "/tmp", "/tmp"},
        {"relative values count as unset",
         {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel/c"}, {"XDG_DATA_HOME", "rel"}, {"TMPDIR", "t"},
          {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}, {"XDG_RUNTIME_DIR", "r"}},
         "/home/u/.config", "/home/u/.local/share", "/home/u/.local/share", "/home/u/.config/autostart", "/tmp", "/tmp"},
        {"runtime folder falls back to the temporary folder", {{"HOME", "/home/u"}, {"TMPDIR", "/t"}},
         "/home/u/.config", "/home/u/.local/share", "/home/u/.local/share", "/home/u/.config/autostart", "/t", "/t"},
        {"XDG folders without a home", {{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}},
         "/c", "/d", "/d", "/c/autostart", "/tmp", "/tmp"},
    };
    // A fresh folders object is built per row, so no row sees another row's environment.
    // machine_autostart has the same fixed answer in every row.
    for (const auto& c : cases) {
        const auto f = folders_with(c.env);
        EXPECT_EQ(f->roaming_app_data(), c.roaming) << c.what;
        EXPECT_EQ(f->local_app_data(), c.local) << c.what;
        EXPECT_EQ(f->local_app_data_env(), c.local_env) << c.what;
        EXPECT_EQ(f->user_autostart(), c.user_autostart) << c.what;
        EXPECT_EQ(f->temp(), c.temp) << c.what;
        EXPECT_EQ(f->runtime(), c.runtime) << c.what;
        EXPECT_EQ(f->machine_autostart(), "/etc/xdg/autostart") << c.what;
    }
}

TEST(LinuxFolders, WithoutHomeTheAccountsHomeFolderIsUsed) {
    // The process's own account always has an entry here; its home is absolute.
    const auto f = folders_with({});
    const auto roaming = f->roaming_app_data();
    ASSERT_TRUE(roaming.has_value());
    EXPECT_TRUE(roaming->is_absolute());
    EXPECT_EQ(roaming->filename(), ".config");
}

TEST(LinuxFolders, ReadTheProcessEnvironmentByDefault) {
    // setenv changes the real process environment, which other tests in the same process share.
    // That is why the variable is unset again at the end.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", "/from/env", 1), 0);
    const auto f = platform::make_linux_folders();
    EXPECT_EQ(f->roaming_app_data(), std::filesystem::path("/from/env"));
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", "/changed", 1), 0);
    EXPECT_EQ(f->roaming_app_data(), std::filesystem::path("/changed"));  // asked at every call
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
