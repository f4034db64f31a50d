#include "kelvra/autostart.hpp"

#include "kelvra/settings.hpp"
#include "shell_start_fixture.hpp"

#include "webshell/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kelvra::AutostartState;
using kelvra::testing::read_bytes;
using kelvra::testing::ShellStart;
using kelvra::testing::write_bytes;
using ::testing::Contains;
using ::testing::ElementsAre;

// `kExe` is the program path the start is given, and `kCommand` is that path quoted plus
// `--autostart`. A user entry counts as matching only when its Exec equals `kCommand` exactly, and
// tests compare written files against it byte for byte.
constexpr const char* kExe = "/opt/dayglass/dayglass";
constexpr const char* kCommand = "\"/opt/dayglass/dayglass\" --autostart";

// Starts with a consent record (so the repair runs), the stored choice and an entry as given; returns the one
// autostart line of the start.
class Repair : public ShellStart {
protected:
    // The settings file is written only when `wanted` has a value, so `nullopt` exercises the
    // start with no stored choice; `entry` works the same way for the user entry file. Returning
    // "" when no autostart line was logged makes the caller's comparison fail with a readable
    // message instead of calling `front()` on an empty vector.
    std::string repair_line(std::optional<bool> wanted, std::optional<std::string> entry) {
        write_bytes(data_dir() / "consent.json", R"({"version": 2, "acceptedAt": 1700000000})");
        if (wanted) write_bytes(data_dir() / "settings.json", std::string(R"({"shell.autostartWanted": )") +
                                                                  (*wanted ? "true" : "false") + "}");
        if (entry) write_bytes(user_entry(), *entry);
        start({kExe});
        std::vector<std::string> lines;
        for (const std::string& line : log()) {
            if (line.starts_with("autostart: ")) lines.push_back(line);
        }
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? "" : lines.front();
    }
    // `extra` goes after the Exec line, so keys such as `Hidden=true` end up last. Tests compare
    // whole files, so this exact layout matters.
    std::string entry_with(const std::string& exec, const std::string& extra = "") const {
        return "[Desktop Entry]\nType=Application\nName=Dayglass\nExec=" + exec + "\n" + extra;
    }
};

// With the choice stored as on and no entry, the repair writes one; the old value before the arrow
// is empty.
TEST_F(Repair, MissingEntryIsRestored) {
    EXPECT_EQ(repair_line(true, std::nullopt),
              std::string("autostart: restored the missing Run value ( -> ") + kCommand + ")");
    EXPECT_EQ(kelvra::read_autostart_state(system_->folders(), "Dayglass"), AutostartState::on);
}

// Only Exec is rewritten to `kCommand`; unlike `apply_autostart`, the repair adds no
// `X-GNOME-Autostart-enabled` line, so the file equals `entry_with(kCommand)`.
TEST_F(Repair, MovedProgramGetsItsCommandRewritten) {
    EXPECT_EQ(repair_line(true, entry_with("\"/old/place/dayglass\" --autostart")),
              std::string("autostart: fixed a stale Run value (\"/old/place/dayglass\" --autostart -> ") + kCommand +
                  ")");
    EXPECT_EQ(read_bytes(user_entry()), entry_with(kCommand));
}

// `Hidden=true` is read as a switch-off in the desktop, which the repair respects: even the stale
// Exec is left as it was.
TEST_F(Repair, SwitchOffInTheDesktopIsLeftAlone) {
    const std::string entry = entry_with("\"/old/place/dayglass\" --autostart", "Hidden=true\n");
    EXPECT_EQ(repair_line(true, entry), "autostart: disabled by the user in Windows; left off");
    EXPECT_EQ(read_bytes(user_entry()), entry);
}

TEST_F(Repair, MatchingEntryIsOk) { EXPECT_EQ(repair_line(true, entry_with(kCommand)), "autostart: ok (on)"); }

// The parenthesised word is the entry's present state, shown next to the stored choice of off; the
// file stays byte-identical.
TEST_F(Repair, UnwantedEntryIsNotTouched) {
    const std::string entry = entry_with(kCommand);
    EXPECT_EQ(repair_line(false, entry), "autostart: off by user choice (on)");
    EXPECT_EQ(read_bytes(user_entry()), entry);
}

// With no stored choice, the state of the present entry is written back as
// `shell.autostartWanted`.
TEST_F(Repair, WithoutAStoredChoiceThePresentEntryBecomesIt) {
    EXPECT_EQ(repair_line(std::nullopt, entry_with(kCommand)), "autostart: ok (on)");
    EXPECT_EQ(kelvra::settings_get_bool(shell().settings_store, "shell.autostartWanted"), true);
}

// The machine-wide entry is deleted even though the user entry matches, and this line replaces "ok
// (on)".
TEST_F(Repair, MachineWideEntryIsRemovedWhenPossibleAndNoted) {
    const fs::path machine = system_->folders().machine_autostart() / "Dayglass.desktop";
    write_bytes(machine, entry_with("/usr/bin/dayglass"));
    EXPECT_EQ(repair_line(true, entry_with(kCommand)), "autostart: found a machine-wide Run value (tried to remove it)");
    EXPECT_FALSE(fs::exists(machine));
}

// When the program path cannot be read, nothing is written, because there is no command to put in
// Exec.
TEST_F(Repair, UnknownProgramPathIsNoted) {
    system_->fake_processes().fail_self_exe("gone");
    EXPECT_EQ(repair_line(true, std::nullopt), "autostart: current exe unknown");
    EXPECT_FALSE(fs::exists(user_entry()));
}

class Apply : public ShellStart {
protected:
    // Started at login with consent, so no window is being made while the test runs.
    void SetUp() override {
        // A consent record plus `--autostart` makes this a login start, so the main window is
        // deferred rather than created.
        write_bytes(data_dir() / "consent.json", R"({"version": 2, "acceptedAt": 1700000000})");
        start({kExe, "--autostart"});
        run();
        // Waiting for this line makes sure start-up has finished before any test calls
        // `apply_autostart`.
        ASSERT_TRUE(wait_for_log("main window deferred until opened"));
        // The cast yields null if the shell's tray is not a `MemoryTray`; the ASSERT then stops
        // the test before `tray_checked` could dereference it.
        tray_ = std::dynamic_pointer_cast<webshell::MemoryTray>(shell().tray_handle.get());
        ASSERT_TRUE(tray_);
    }
    // Returns `nullopt` when the menu has no "kelvra:autostart" item, so a missing item cannot
    // pass as unchecked.
    std::optional<bool> tray_checked() const {
        for (const webshell::TrayMenuItem& item : tray_->menu()) {
            if (item.id == "kelvra:autostart") return item.checked;
        }
        return std::nullopt;
    }

    std::shared_ptr<webshell::MemoryTray> tray_;
};

// Turning on writes Type, Name and Exec and appends `X-GNOME-Autostart-enabled=true`. It also logs
// the requested and resulting state, emits the new state, checks the tray item and stores the
// choice.
TEST_F(Apply, TurningOnWritesTheEntryAndTellsEveryone) {
    const base::Result<bool> on = kelvra::apply_autostart(handle(), true, "settings");
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_TRUE(*on);
    EXPECT_EQ(read_bytes(user_entry()), "[Desktop Entry]\nType=Application\nName=Dayglass\nExec=" +
                                            std::string(kCommand) + "\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_THAT(log(), Contains("autostart: user set on -> on"));
    EXPECT_EQ(driver().wait_for_emit("kelvra://autostart", std::chrono::seconds(5)), nlohmann::json(true));
    EXPECT_EQ(tray_checked(), true);
    EXPECT_EQ(kelvra::settings_get_bool(shell().settings_store, "shell.autostartWanted"), true);
}

// The entry is rewritten from what was there: Exec is replaced, the enabled key flips to true and
// `Hidden=true` is dropped. No Type or Name lines are added.
TEST_F(Apply, TurningOnAgainUndoesASwitchOffInTheDesktop) {
    write_bytes(user_entry(), "[Desktop Entry]\nExec=/elsewhere\nX-GNOME-Autostart-enabled=false\nHidden=true\n");
    EXPECT_EQ(kelvra::read_autostart_state(handle()), AutostartState::disabledInWindows);
    ASSERT_TRUE(kelvra::apply_autostart(handle(), true, "tray").ok());
    EXPECT_EQ(kelvra::read_autostart_state(handle()), AutostartState::on);
    EXPECT_EQ(read_bytes(user_entry()),
              "[Desktop Entry]\nExec=" + std::string(kCommand) + "\nX-GNOME-Autostart-enabled=true\n");
}

TEST_F(Apply, TurningOffRemovesTheEntry) {
    // Turns autostart on and waits for its emit first, so the following off call starts from a
    // written entry.
    ASSERT_TRUE(kelvra::apply_autostart(handle(), true, "consent").ok());
    ASSERT_TRUE(driver().wait_for_emit("kelvra://autostart", std::chrono::seconds(5)));
    const base::Result<bool> off = kelvra::apply_autostart(handle(), false, "revoke");
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_FALSE(*off);
    EXPECT_FALSE(fs::exists(user_entry()));
    EXPECT_THAT(log(), Contains("autostart: user set off -> off"));
    EXPECT_EQ(driver().wait_for_emit("kelvra://autostart", std::chrono::seconds(5)), nlohmann::json(false));
    EXPECT_EQ(tray_checked(), false);
}

// On failure the error text is returned and logged. The choice was still stored as true, although
// no entry exists.
TEST_F(Apply, FailureIsLoggedAndReturnedButTheChoiceStays) {
    system_->fake_processes().fail_self_exe("no executable path");
    const base::Result<bool> on = kelvra::apply_autostart(handle(), true, "settings");
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error(), "no executable path");
    EXPECT_THAT(log(), Contains("autostart: no executable path"));
    EXPECT_EQ(kelvra::settings_get_bool(shell().settings_store, "shell.autostartWanted"), true);
    EXPECT_FALSE(fs::exists(user_entry()));
}

}  // namespace
