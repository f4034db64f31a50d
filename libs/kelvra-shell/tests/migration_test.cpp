/*
 * Tests migrate_old_install, which finds a previous "NetMeter" install and stops its running copy.
 * It then runs the old uninstaller and carries the old autostart entry's on/off state over to
 * "Dayglass", returning one note per step. The Migration fixture builds a MigrationSystem from a
 * FakeSystem. Its lambdas return the listed pids, record each uninstaller run and each sleep, and
 * remove the old program file as the uninstaller would. The last test exercises the real
 * MigrationSystem instead.
 */
#include "kelvra/migration.hpp"

#include "kelvra/autostart.hpp"
#include "platform/testing/fake_system.hpp"
#include "temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kelvra::RunRoot;
using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class Migration : public ::testing::Test {
protected:
    // The default old install folder is local/NetMeter under the fake local app data. The
    // autostart folder is created so that entries can be written into it.
    Migration() {
        auto values = platform::testing::FakeFolders::under(root_.path());
        values.local_app_data_env = root_ / "local";
        system_.fake_folders().set(values);
        fs::create_directories(*values.user_autostart);
        install_ = root_ / "local" / "NetMeter";
    }

    kelvra::MigrationSystem migration() {
        return kelvra::MigrationSystem{
            .folders = &system_.folders(),
            .user_store = &system_.user_store(),
            .processes = &system_.processes(),
            .list_pids = [this] { return pids_; },
            .run_and_wait =
                [this](const std::vector<std::string>& argv) -> base::Result<std::optional<int>> {
                runs_.push_back(argv);
                if (uninstaller_error_) return base::Error{*uninstaller_error_};
                std::error_code ec;
                fs::remove(install_ / "netmeter", ec);  // the uninstaller removes the program
                return uninstaller_exit_;
            },
            .sleep = [this](std::chrono::milliseconds duration) { slept_.push_back(duration); },
        };
    }
    // The arguments are the old name, the old program file name and the new name.
    std::vector<std::string> migrate() { return kelvra::migrate_old_install(migration(), "NetMeter", "netmeter", "Dayglass"); }
    fs::path entry(const std::string& name) const { return *system_.folders().user_autostart() / (name + ".desktop"); }
    void put_old_install() {
        fs::create_directories(install_);
        write_bytes(install_ / "netmeter", "old program");
        write_bytes(install_ / "uninstall", "old uninstaller");
    }

    TempFolder root_;
    platform::testing::FakeSystem system_;
    fs::path install_;
    std::vector<std::uint32_t> pids_;
    std::vector<std::vector<std::string>> runs_;
    std::vector<std::chrono::milliseconds> slept_;
    std::optional<std::string> uninstaller_error_;
    // Runs report exit code 0 unless a test changes it.
    std::optional<int> uninstaller_exit_ = 0;
};

TEST_F(Migration, NoTraceOfTheOldInstallDoesNothing) {
    // With no folder, no key and no autostart entry, there are no notes and nothing is run or
    // slept.
    EXPECT_TRUE(migrate().empty());
    EXPECT_TRUE(runs_.empty());
    EXPECT_TRUE(slept_.empty());
}

TEST_F(Migration, FullMigrationStopsUninstallsAndCarriesTheSwitchOver) {
    put_old_install();
    write_bytes(entry("NetMeter"), "[Desktop Entry]\nExec=\"" + (install_ / "netmeter").string() +
                                       "\" --autostart\nX-GNOME-Autostart-enabled=false\n");
    system_.fake_processes().put_process(900, install_ / "netmeter");
    system_.fake_processes().put_process(901, "/usr/bin/other");
    // Pid 901 runs another program, so only pid 900 should be stopped.
    pids_ = {900, 901};

    const std::vector<std::string> notes = migrate();

    EXPECT_THAT(notes, ElementsAre("rename: found the old \"NetMeter\" install in " + install_.string(),
                                   "rename: kept the Startup apps on/off state of \"NetMeter\" for \"Dayglass\"",
                                   MatchesRegex("rename: old uninstaller exit Some\\(0\\) in [0-9]+ s"),
                                   "rename: old copy removed, old Run value removed"));
    // Ended by force, not asked, and waited for before the uninstaller runs.
    EXPECT_EQ(system_.fake_processes().killed(), std::vector<std::uint32_t>{900});
    EXPECT_TRUE(system_.fake_processes().terminated().empty());
    EXPECT_EQ(system_.fake_processes().waited_for(), std::vector<std::uint32_t>{900});
    // One 1.5-second pause precedes the uninstaller run.
    EXPECT_EQ(slept_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)});
    ASSERT_EQ(runs_.size(), 1u);
    // The uninstaller runs with its own path, "/S", and "_?=" followed by the install folder.
    EXPECT_EQ(runs_[0], (std::vector<std::string>{(install_ / "uninstall").string(), "/S",
                                                  "_?=" + install_.string()}));
    EXPECT_FALSE(fs::exists(install_));  // uninstaller deleted, empty folder removed
    EXPECT_FALSE(fs::exists(entry("NetMeter")));
    // The new entry carries only the disabled state from the old one, with no Exec line.
    EXPECT_EQ(read_bytes(entry("Dayglass")),
              "[Desktop Entry]\nType=Application\nName=Dayglass\nX-GNOME-Autostart-enabled=false\n");
    // After a migration, rename_notes holds a value.
    EXPECT_TRUE(kelvra::rename_notes().has_value());
}

TEST_F(Migration, ExistingSwitchOfTheNewNameIsNeverOverwritten) {
    // Only an old entry exists, and it is disabled through Hidden=true. That entry alone is enough
    // to report the old install in its default folder.
    write_bytes(entry("NetMeter"), "[Desktop Entry]\nExec=/old\nHidden=true\n");
    const std::string mine = "[Desktop Entry]\nExec=/new\nX-GNOME-Autostart-enabled=true\n";
    write_bytes(entry("Dayglass"), mine);

    EXPECT_THAT(migrate(), ElementsAre("rename: found the old \"NetMeter\" install in " + install_.string(),
                                       "rename: old copy removed, old Run value removed"));
    EXPECT_EQ(read_bytes(entry("Dayglass")), mine);
    EXPECT_TRUE(runs_.empty());   // no uninstaller
    EXPECT_TRUE(slept_.empty());  // no old program to stop
}

TEST_F(Migration, UninstallerOutcomesAreNoted) {
    put_old_install();
    // An uninstaller without an exit code is noted as None.
    uninstaller_exit_ = std::nullopt;
    EXPECT_THAT(migrate(), ::testing::Contains(MatchesRegex("rename: old uninstaller exit None in [0-9]+ s")));

    // The program file is recreated because the previous run removed it.
    put_old_install();
    uninstaller_error_ = "No such file or directory (os error 2)";
    const auto notes = migrate();
    EXPECT_THAT(notes, ::testing::Contains("rename: old uninstaller didn't run: No such file or directory (os error 2)"));
    // The uninstaller failed, so the old program remains and the last note says so.
    EXPECT_EQ(notes.back(), "rename: old copy still present, old Run value removed");
}

TEST_F(Migration, InstallFolderComesFromTheMakersKeyFirst) {
    const fs::path elsewhere = root_ / "Programs" / "NetMeter";
    fs::create_directories(elsewhere);
    write_bytes(elsewhere / "netmeter", "old program");
    // The default value under this key names the install folder, and it takes precedence over
    // local/NetMeter.
    ASSERT_TRUE(system_.fake_user_store().write_string("Software\\Kelvra\\NetMeter", "", elsewhere.string()));
    const auto notes = migrate();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front(), "rename: found the old \"NetMeter\" install in " + elsewhere.string());
    // The old program file in that folder is not removed, so the copy is reported as still
    // present.
    EXPECT_EQ(notes.back(), "rename: old copy still present, old Run value removed");
}

TEST_F(Migration, RealSystemRunsAProgramAndReportsItsExitCode) {
    const kelvra::MigrationSystem real = kelvra::migration_system(system_);
    // The real runner returns the exit code. A process killed by SIGKILL yields nullopt, and a
    // missing program yields an error.
    const auto exited = real.run_and_wait({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(exited);
    EXPECT_EQ(*exited, 3);
    const auto killed = real.run_and_wait({"/bin/sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed);
    EXPECT_EQ(*killed, std::nullopt);
    EXPECT_FALSE(real.run_and_wait({(root_ / "missing").string()}));
    // The real pid list includes the test process itself.
    EXPECT_THAT(real.list_pids(), ::testing::Contains(static_cast<std::uint32_t>(::getpid())));
}

}  // namespace
