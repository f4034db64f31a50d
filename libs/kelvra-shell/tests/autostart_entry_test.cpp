/*
 * Tests how autostart is kept as a desktop entry named after the app in the user's autostart
 * folder, with a separate machine-wide folder that is only read. The fixture points FakeFolders at
 * a temporary root and creates both folders. The tests cover quoting of the Exec command, writing
 * it and reading it back, the state read from the entry and its switches, and rewrites that keep
 * the user's other lines. They also cover deleting entries and copying switch lines from one entry
 * to another.
 */
#include "kelvra/autostart.hpp"

#include "platform/testing/fake_system.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kelvra::AutostartState;
using kelvra::RunRoot;
using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;

class AutostartEntry : public ::testing::Test {
protected:
    AutostartEntry() {
        folders_.set(platform::testing::FakeFolders::under(root_.path()));
        fs::create_directories(user_dir());
        fs::create_directories(machine_dir());
    }
    fs::path user_dir() const { return *folders_.user_autostart(); }
    fs::path machine_dir() const { return folders_.machine_autostart(); }
    fs::path user_file() const { return user_dir() / "Dayglass.desktop"; }

    TempFolder root_;
    platform::testing::FakeFolders folders_;
};

TEST_F(AutostartEntry, CommandLineQuotesThePathForTheExecKey) {
    EXPECT_EQ(kelvra::autostart_command_line("/opt/day glass/dayglass"), "\"/opt/day glass/dayglass\" --autostart");
    EXPECT_EQ(kelvra::autostart_command_line("/home/a\"b/$x`y\\z%u"),
              "\"/home/a\\\"b/\\$x\\`y\\\\z%%u\" --autostart");
}

// One backslash in the path becomes two in the command and four in the file, since the file
// escapes backslashes again; reading undoes only the file's layer. The write leaves no
// Dayglass.tmp behind.
TEST_F(AutostartEntry, WrittenEntryReadsBackAndKeepsBackslashesThroughTheFileEscapes) {
    const std::string command = kelvra::autostart_command_line("/opt/we\\ird/day glass");
    ASSERT_TRUE(kelvra::write_run_value(folders_, "Dayglass", command));
    EXPECT_EQ(kelvra::read_run_value(folders_, RunRoot::CurrentUser, "Dayglass"), command);
    EXPECT_EQ(read_bytes(user_file()),
              "[Desktop Entry]\nType=Application\nName=Dayglass\n"
              "Exec=\"/opt/we\\\\\\\\ird/day glass\" --autostart\n");
    EXPECT_EQ(kelvra::read_autostart_state(folders_, "Dayglass"), AutostartState::on);
    EXPECT_FALSE(fs::exists(user_dir() / "Dayglass.tmp"));
}

// Hidden=true or X-GNOME-Autostart-enabled=false reads as disabledInWindows; an entry without
// Exec, an Exec outside [Desktop Entry], an empty file or no file at all reads as off.
TEST_F(AutostartEntry, StatesFollowTheEntryAndItsSwitch) {
    const struct {
        std::string text;
        AutostartState state;
    } cases[] = {
        {"[Desktop Entry]\nExec=\"/x\" --autostart\n", AutostartState::on},
        {"[Desktop Entry]\nExec=\"/x\" --autostart\nHidden=true\n", AutostartState::disabledInWindows},
        {"[Desktop Entry]\nExec=\"/x\" --autostart\nX-GNOME-Autostart-enabled=false\n",
         AutostartState::disabledInWindows},
        {"[Desktop Entry]\nExec=\"/x\" --autostart\nX-GNOME-Autostart-enabled=true\nHidden=false\n",
         AutostartState::on},
        {"[Desktop Entry]\nName=Dayglass\nHidden=true\n", AutostartState::off},  // no command: no entry
        {"[Other]\nExec=\"/x\" --autostart\n", AutostartState::off},             // not the entry's group
        {"", AutostartState::off},
    };
    for (const auto& c : cases) {
        write_bytes(user_file(), c.text);
        EXPECT_EQ(kelvra::read_autostart_state(folders_, "Dayglass"), c.state) << c.text;
    }
    fs::remove(user_file());
    EXPECT_EQ(kelvra::read_autostart_state(folders_, "Dayglass"), AutostartState::off);
    EXPECT_EQ(kelvra::autostart_state_text(AutostartState::disabledInWindows), "disabledInWindows");
}

// Only the Exec line of the [Desktop Entry] group changes; the comment, the user's switch and
// other groups stay, so the entry remains disabled until set_startup_approved_enabled turns it on.
TEST_F(AutostartEntry, RewritingTheCommandKeepsTheUsersSwitchAndOtherLines) {
    write_bytes(user_file(), "# mine\n[Desktop Entry]\nName=Dayglass\nExec=/old/path --autostart\n"
                             "X-GNOME-Autostart-enabled=false\n\n[Desktop Action x]\nExec=other\n");
    ASSERT_TRUE(kelvra::write_run_value(folders_, "Dayglass", "\"/new\" --autostart"));
    EXPECT_EQ(read_bytes(user_file()), "# mine\n[Desktop Entry]\nName=Dayglass\nExec=\"/new\" --autostart\n"
                                       "X-GNOME-Autostart-enabled=false\n\n[Desktop Action x]\nExec=other\n");
    EXPECT_TRUE(kelvra::startup_approved_disabled(folders_, "Dayglass"));

    ASSERT_TRUE(kelvra::set_startup_approved_enabled(folders_, "Dayglass"));
    EXPECT_EQ(kelvra::read_autostart_state(folders_, "Dayglass"), AutostartState::on);
}

// Deleting an entry that is already gone still counts as success.
TEST_F(AutostartEntry, DeleteRemovesTheEntryAndAMissingOneIsSuccess) {
    ASSERT_TRUE(kelvra::write_run_value(folders_, "Dayglass", "\"/x\" --autostart"));
    EXPECT_TRUE(kelvra::delete_autostart_values(folders_, "Dayglass"));
    EXPECT_FALSE(fs::exists(user_file()));
    EXPECT_TRUE(kelvra::delete_autostart_values(folders_, "Dayglass"));
}

TEST_F(AutostartEntry, DeleteFailsOnlyWhileTheCommandCanStillBeRead) {
    // Permission bits do not hold root back, so the delete would not fail there.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    ASSERT_TRUE(kelvra::write_run_value(folders_, "Dayglass", "\"/x\" --autostart"));
    fs::permissions(user_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    const base::Status deleted = kelvra::delete_autostart_values(folders_, "Dayglass");
    // Permissions are restored before the assertions, so the folder can still be removed if one of
    // them fails.
    fs::permissions(user_dir(), fs::perms::owner_all);
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().find("(os error 13)"), std::string::npos) << deleted.error();
}

// Spaces around = are accepted, and the machine-wide entry is not seen when reading through the
// user root.
TEST_F(AutostartEntry, MachineWideEntryIsReadFromItsOwnFolder) {
    write_bytes(machine_dir() / "Dayglass.desktop", "[Desktop Entry]\nExec = /usr/bin/dayglass\n");
    EXPECT_EQ(kelvra::read_run_value(folders_, RunRoot::LocalMachine, "Dayglass"), "/usr/bin/dayglass");
    EXPECT_EQ(kelvra::read_run_value(folders_, RunRoot::CurrentUser, "Dayglass"), std::nullopt);
}

// Without a user autostart folder the state reads as off and writes are refused.
TEST_F(AutostartEntry, UnknownUserFolderReadsAsOffAndRefusesWrites) {
    auto values = folders_.values();
    values.user_autostart.reset();
    folders_.set(values);
    EXPECT_EQ(kelvra::read_autostart_state(folders_, "Dayglass"), AutostartState::off);
    EXPECT_FALSE(kelvra::write_run_value(folders_, "Dayglass", "\"/x\" --autostart"));
}

// Only switch lines are taken from an entry; copied into a new one they follow the standard
// header, and without Exec the state is still off. An entry with no switch lines gives no
// approval.
TEST_F(AutostartEntry, ApprovalLinesCarryOverUnchanged) {
    write_bytes(user_dir() / "Old.desktop", "[Desktop Entry]\nExec=/old\nHidden=true\n");
    const auto approval = kelvra::read_startup_approval(folders_, "Old");
    ASSERT_TRUE(approval);
    EXPECT_EQ(*approval, std::vector<std::string>{"Hidden=true"});
    ASSERT_TRUE(kelvra::write_startup_approval(folders_, "Dayglass", *approval));
    EXPECT_EQ(read_bytes(user_file()), "[Desktop Entry]\nType=Application\nName=Dayglass\nHidden=true\n");
    EXPECT_EQ(kelvra::read_autostart_state(folders_, "Dayglass"), AutostartState::off);  // no command yet

    write_bytes(user_dir() / "Plain.desktop", "[Desktop Entry]\nExec=/plain\n");
    EXPECT_EQ(kelvra::read_startup_approval(folders_, "Plain"), std::nullopt);
}

}  // namespace
