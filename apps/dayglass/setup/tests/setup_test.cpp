// The installer's and the uninstaller's work on a private home folder: argument rules, the desktop entry's
// Exec quoting, the one-step folder switch, a failed install that leaves the previous installation in place,
// the uninstaller's removals and farewell page, and the orderly end of running instances.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop_entry.hpp"
#include "files.hpp"
#include "install.hpp"
#include "layout.hpp"
#include "lock.hpp"
#include "platform/system.hpp"
#include "processes.hpp"
#include "uninstall.hpp"

namespace dayglass::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Args = std::vector<std::string>;

std::string read(const fs::path& file) { return read_file(file).value_or("<missing>"); }

void write(const fs::path& file, const std::string& text) { ASSERT_TRUE(write_file_atomic(file, text)); }

void write_program(const fs::path& file, const std::string& text) {
    write(file, text);
    fs::permissions(file, fs::perms::owner_all);
}

TEST(InstallArgs, SwitchesAndArgumentsForTheStart) {
    const Args helper{"--unpacked", "/x", "--installer-name", "Dayglass-0.3.1-setup.run"};
    auto with = [&](Args user) {
        Args all = helper;
        all.insert(all.end(), user.begin(), user.end());
        return parse_install_args(all);
    };
    auto plain = with({});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->installer_name, "Dayglass-0.3.1-setup.run");
    EXPECT_FALSE(plain->quiet);
    EXPECT_FALSE(plain->start);

    // As the updater passes them: the quiet switch, then its own four.
    auto update = with({"/S", "/R", "/ARGS", "--autostart", "--updated"});
    ASSERT_TRUE(update);
    EXPECT_TRUE(update->quiet);
    EXPECT_TRUE(update->start);
    EXPECT_EQ(update->start_args, (Args{"--autostart", "--updated"}));

    // After /ARGS everything belongs to the application, switches included.
    auto passed = with({"/ARGS", "/S", "x y"});
    ASSERT_TRUE(passed);
    EXPECT_FALSE(passed->quiet);
    EXPECT_EQ(passed->start_args, (Args{"/S", "x y"}));

    EXPECT_FALSE(with({"/s"}));  // switches are exact
    EXPECT_FALSE(with({"--quiet"}));
    EXPECT_FALSE(parse_install_args({"/S"}));  // the script's own arguments are required
}

TEST(UninstallArgs, SilentAndReinstall) {
    auto both = parse_uninstall_args({"--reinstall", "--silent"});
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->silent);
    EXPECT_TRUE(both->reinstall);
    EXPECT_FALSE(parse_uninstall_args({"/S"}));
}

TEST(DesktopEntry, ExecQuotesThePathAsOneArgument) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/home/a/.local/lib/dayglass/dayglass", R"("/home/a/.local/lib/dayglass/dayglass")"},
        {"/home/Zoë Ñ/x", R"("/home/Zoë Ñ/x")"},
        {"/h/100%/x", R"("/h/100%%/x")"},
        {R"(/h/a"b$c`d/x)", R"("/h/a\\"b\\$c\\`d/x")"},
        {R"(/h/a\b)", R"("/h/a\\\\b")"},
        // Control characters are written as the string value's escapes.
        {"/h/a\nb\tc\rd/x", R"("/h/a\nb\tc\rd/x")"},
    };
    for (const Case& c : cases) EXPECT_EQ(exec_argument(c.path), c.exec) << c.path;

    auto entry = installed_desktop_entry("[Desktop Entry]\nName=Dayglass\nExec=dayglass\nIcon=dayglass\n", "/h/a b/d");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, "[Desktop Entry]\nName=Dayglass\nExec=\"/h/a b/d\"\nIcon=dayglass\n");
    EXPECT_FALSE(installed_desktop_entry("[Desktop Entry]\nName=Dayglass\n", "/x"));
}

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dayglass-setup-test Zoë.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(Folders, SwitchMovesInThenExchanges) {
    const fs::path target = root_ / "lib" / "dayglass";
    write(root_ / "new" / "file", "one");
    auto first = switch_folder(root_ / "new", target);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(*first);
    EXPECT_EQ(read(target / "file"), "one");
    EXPECT_FALSE(fs::exists(root_ / "new"));

    write(root_ / "new" / "file", "two");
    auto second = switch_folder(root_ / "new", target);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(*second);
    EXPECT_EQ(read(target / "file"), "two");
    EXPECT_EQ(read(root_ / "new" / "file"), "one");  // the old folder, for the caller to remove or put back
}

// A home with its XDG folders, an unpacked installer archive, and the installer's surroundings.
class Installation : public Folders {
protected:
    void SetUp() override {
        Folders::SetUp();
        home_ = root_ / "home ü";
        folders_ = platform::make_linux_folders([this](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "XDG_CONFIG_HOME") return (home_ / ".config").string();
            if (std::string_view(name) == "XDG_DATA_HOME") return (home_ / ".local" / "share").string();
            if (std::string_view(name) == "HOME") return home_.string();
            return std::nullopt;
        });
        auto layout = user_layout(home_, *folders_);
        ASSERT_TRUE(layout) << layout.error();
        layout_ = *layout;
        store_ = platform::make_linux_user_store(*folders_);
        processes_ = platform::make_linux_processes();
    }

    // An unpacked archive whose programs print `version`.
    InstallRequest unpack(const std::string& version) {
        const fs::path unpacked = root_ / ("unpacked-" + version);
        const fs::path program = unpacked / "program";
        write_program(program / "dayglass", "#!/bin/sh\necho " + version + "\n");
        write_program(program / "uninstall", "#!/bin/sh\n");
        write(program / "share" / "dayglass.desktop", "[Desktop Entry]\nName=Dayglass\nExec=dayglass\n");
        write(program / "share" / "icons" / "hicolor" / "16x16" / "apps" / "dayglass.png", "png16");
        write(program / "share" / "icons" / "hicolor" / "scalable" / "apps" / "dayglass.svg", "svg");
        InstallRequest request;
        request.unpacked = unpacked;
        request.installer_name = "Dayglass-" + version + "-setup (c-abc123-spring).run";
        request.quiet = true;
        return request;
    }

    InstallEnvironment environment() {
        return InstallEnvironment{*processes_,
                                  *store_,
                                  [this](const Args& argv) {
                                      started_.push_back(argv);
                                      return base::Status{};
                                  },
                                  std::chrono::seconds(5),
                                  {},
                                  [this](const std::string& line) { outcomes_.push_back(line); },
                                  temp()};
    }

    UninstallEnvironment uninstall_environment(std::function<base::Result<int>(const Args&)> run) {
        return UninstallEnvironment{*processes_,
                                    *store_,
                                    std::move(run),
                                    [](std::string_view) { return base::Status{}; },
                                    std::chrono::seconds(5),
                                    [this](const std::string& line) { said_.push_back(line); },
                                    temp()};
    }

    void TearDown() override {
        for (const std::uint32_t pid : running_)
            if (processes_->is_running(pid)) (void)processes_->force_kill(pid);
        Folders::TearDown();
    }

    fs::path temp() const { return root_ / "tmp"; }

    // `program` made a copy of sleep and started as the application is, detached (through `runner` when one is
    // given); its pid. Whatever is still running of it when the test ends is killed.
    std::uint32_t start_sleeping(const fs::path& program, Args runner = {}) {
        EXPECT_TRUE(copy_file_atomic("/bin/sleep", program));
        runner.insert(runner.end(), {program.string(), "600"});
        auto pid = processes_->spawn_detached(runner);
        EXPECT_TRUE(pid) << pid.error();
        if (!pid) return 0;
        running_.push_back(*pid);
        return *pid;
    }

    // The installed icons, as the test's archive ships them.
    std::vector<fs::path> icons() const {
        return {layout_.icon_theme / "16x16" / "apps" / "dayglass.png",
                layout_.icon_theme / "scalable" / "apps" / "dayglass.svg"};
    }

    fs::path home_;
    std::unique_ptr<platform::Folders> folders_;
    Layout layout_;
    std::unique_ptr<platform::UserStore> store_;
    std::unique_ptr<platform::Processes> processes_;
    std::vector<Args> started_;
    std::vector<std::string> outcomes_;
    std::vector<std::string> said_;
    std::vector<std::uint32_t> running_;
};

TEST_F(Installation, InstallsEveryPartAndStartsAsAsked) {
    InstallRequest request = unpack("1");
    // Only the release's icon names are installed, so that the uninstall program removes whatever was.
    const fs::path unknown = fs::path("48x48") / "apps" / "otherapp.png";
    write(request.unpacked / "program" / "share" / "icons" / "hicolor" / unknown, "other");
    ASSERT_TRUE(install(layout_, request, environment()));
    EXPECT_FALSE(fs::exists(layout_.icon_theme / unknown));

    EXPECT_EQ(read(layout_.program), "#!/bin/sh\necho 1\n");
    EXPECT_TRUE(fs::exists(layout_.uninstaller));
    EXPECT_EQ(fs::read_symlink(layout_.link), layout_.program);
    EXPECT_EQ(read(layout_.desktop_entry),
              "[Desktop Entry]\nName=Dayglass\nExec=\"" + layout_.program.string() + "\"\n");
    EXPECT_EQ(read(layout_.icon_theme / "16x16" / "apps" / "dayglass.png"), "png16");
    EXPECT_EQ(read(layout_.icon_theme / "scalable" / "apps" / "dayglass.svg"), "svg");
    EXPECT_EQ(store_->read_string("Software\\Kelvra\\app.kelvra.dayglass", "InstallerName"), request.installer_name);
    EXPECT_TRUE(started_.empty());  // quiet, without /R

    // The update's form: quiet, started with the arguments after /ARGS; the earlier folder is replaced.
    InstallRequest update = unpack("2");
    update.start = true;
    update.start_args = {"--autostart", "--updated"};
    ASSERT_TRUE(install(layout_, update, environment()));
    EXPECT_EQ(read(layout_.program), "#!/bin/sh\necho 2\n");
    ASSERT_EQ(started_.size(), 1U);
    EXPECT_EQ(started_[0], (Args{layout_.program.string(), "--autostart", "--updated"}));

    // Interactive without /R: started once, without arguments.
    InstallRequest interactive = unpack("3");
    interactive.quiet = false;
    ASSERT_TRUE(install(layout_, interactive, environment()));
    ASSERT_EQ(started_.size(), 2U);
    EXPECT_EQ(started_[1], (Args{layout_.program.string()}));
}

TEST_F(Installation, AFailedInstallLeavesThePreviousOneInPlace) {
    ASSERT_TRUE(install(layout_, unpack("1"), environment()));

    // An incomplete archive: refused before anything changes.
    InstallRequest incomplete = unpack("2");
    fs::remove(incomplete.unpacked / "program" / "uninstall");
    EXPECT_FALSE(install(layout_, incomplete, environment()));
    EXPECT_EQ(read(layout_.program), "#!/bin/sh\necho 1\n");

    // A step after the switch fails (the desktop entry's place is taken by a folder): the previous program
    // folder is back, the new one is where it was unpacked.
    fs::remove(layout_.desktop_entry);
    write(layout_.desktop_entry / "blocker", "");
    InstallRequest blocked = unpack("3");
    auto failed = install(layout_, blocked, environment());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("dayglass.desktop"), std::string::npos) << failed.error();
    EXPECT_EQ(read(layout_.program), "#!/bin/sh\necho 1\n");
    EXPECT_EQ(read(blocked.unpacked / "program" / "dayglass"), "#!/bin/sh\necho 3\n");
    EXPECT_EQ(fs::read_symlink(layout_.link), layout_.program);
    EXPECT_TRUE(started_.empty());  // quiet, without /R, and nothing was running
}

// As the updater runs it (quiet, /R, its arguments): whatever happens, the installation in place at the end is
// started, and one line says which it was.
TEST_F(Installation, WithRTheInstallationInPlaceIsStartedAfterAFailureToo) {
    ASSERT_TRUE(install(layout_, unpack("1"), environment()));
    fs::remove(layout_.desktop_entry);
    write(layout_.desktop_entry / "blocker", "");
    auto as_update = [&](const std::string& version) {
        InstallRequest request = unpack(version);
        request.start = true;
        request.start_args = {"--autostart", "--updated"};
        return request;
    };

    ASSERT_FALSE(install(layout_, as_update("2"), environment()));
    EXPECT_EQ(read(layout_.program), "#!/bin/sh\necho 1\n");
    ASSERT_EQ(started_.size(), 1U);
    EXPECT_EQ(started_[0], (Args{layout_.program.string(), "--autostart", "--updated"}));
    ASSERT_EQ(outcomes_.size(), 1U);
    EXPECT_EQ(outcomes_[0], "The install failed and was rolled back; the Dayglass installed before was started again.");

    // An incomplete archive changes nothing: the same.
    InstallRequest incomplete = as_update("3");
    fs::remove(incomplete.unpacked / "program" / "uninstall");
    ASSERT_FALSE(install(layout_, incomplete, environment()));
    ASSERT_EQ(started_.size(), 2U);
    EXPECT_EQ(started_[1], started_[0]);

    // A success says so.
    fs::remove_all(layout_.desktop_entry);
    ASSERT_TRUE(install(layout_, as_update("4"), environment()));
    EXPECT_EQ(read(layout_.program), "#!/bin/sh\necho 4\n");
    ASSERT_EQ(started_.size(), 3U);
    EXPECT_EQ(outcomes_.back(), "The install succeeded; the new Dayglass was started.");
}

// Interrupted installs leave unpacked copies beside the program folder and archives in the temporary folder;
// the next install and the uninstall program remove those of this user, and nothing else.
TEST_F(Installation, LeftoversOfInterruptedInstallsAreRemoved) {
    const fs::path lib = layout_.lib_folder;
    const std::vector<fs::path> leftovers = {lib / ".dayglass-setup.Ab12Cd" / "dayglass",
                                             lib / ".dayglass-setup.xyzXYZ.old" / "dayglass",
                                             temp() / "dayglass-setup.q1W2e3"};
    const std::vector<fs::path> others = {lib / ".dayglass-setup.toolong7" / "x", lib / "dayglass-setup.Ab12Cd" / "x",
                                          lib / "other" / "x", temp() / "dayglass-setup.q1W2",
                                          temp() / "other-setup.q1W2e3"};
    auto plant = [&] {
        for (const fs::path& file : leftovers) write(file, "left");
        for (const fs::path& file : others) write(file, "other");
    };
    // A folder of the temporary folder's name kind that is not a file stays, as does another user's archive.
    fs::create_directories(temp() / "dayglass-setup.dir123");
    const bool root = ::geteuid() == 0;
    if (root) {
        write(temp() / "dayglass-setup.nobody", "theirs");
        ASSERT_EQ(::chown((temp() / "dayglass-setup.nobody").c_str(), 65534, 65534), 0);
    }
    auto check = [&](const char* when) {
        for (const fs::path& file : leftovers) {
            const fs::path entry = file.parent_path() == temp() ? file : file.parent_path();
            EXPECT_FALSE(fs::exists(entry)) << when << ": " << entry;
        }
        for (const fs::path& file : others) EXPECT_EQ(read(file), "other") << when << ": " << file;
        EXPECT_TRUE(fs::is_directory(temp() / "dayglass-setup.dir123")) << when;
        if (root) {
            EXPECT_EQ(read(temp() / "dayglass-setup.nobody"), "theirs") << when;
        }
    };

    plant();
    InstallRequest request = unpack("1");
    request.unpacked = lib / ".dayglass-setup.Run123";  // the running install's own copy stays
    fs::rename(root_ / "unpacked-1", request.unpacked);
    ASSERT_TRUE(install(layout_, request, environment()));
    check("after an install");
    EXPECT_TRUE(fs::exists(request.unpacked));

    plant();
    ASSERT_TRUE(uninstall(layout_, UninstallRequest{.silent = true},
                          uninstall_environment([](const Args&) { return base::Result<int>(0); })));
    check("after the uninstall");
}

// What the install put outside the program folder is listed in it: the uninstall program removes it by that
// list, also when the program folder's share/ is gone, and says what it could not remove.
TEST_F(Installation, UninstallRemovesWhatTheInstallListed) {
    ASSERT_TRUE(install(layout_, unpack("1"), environment()));
    fs::remove_all(layout_.program_folder / "share");
    auto none = [](const Args&) { return base::Result<int>(0); };
    ASSERT_TRUE(uninstall(layout_, UninstallRequest{.silent = true}, uninstall_environment(none)));
    for (const fs::path& gone : icons()) EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_FALSE(fs::exists(layout_.desktop_entry));
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.link)));

    // An icon whose place a folder with content took cannot be removed: named, and the uninstall fails.
    ASSERT_TRUE(install(layout_, unpack("2"), environment()));
    fs::remove(icons()[0]);
    write(icons()[0] / "blocker", "");
    said_.clear();
    auto failed = uninstall(layout_, UninstallRequest{.silent = true}, uninstall_environment(none));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("1 part(s) of the installation could not be removed"), std::string::npos)
        << failed.error();
    ASSERT_FALSE(said_.empty());
    EXPECT_TRUE(said_.back().starts_with("Not removed: cannot remove " + icons()[0].string())) << said_.back();
    EXPECT_FALSE(fs::exists(icons()[1]));
    EXPECT_FALSE(fs::exists(layout_.program_folder));
}

// The list of installed files lives in the user's folder, where damage or an edit can change it: only what an
// install writes is removed (the link, the desktop entry, the release's icon names below a size folder of the
// icon theme), each reached from the data folder without following a link. A listed path elsewhere stays and is
// named, and the uninstall then fails; a list that cannot be used gives way to the icons a release installs.
TEST_F(Installation, UninstallRemovesOnlyWhatAnInstallWrites) {
    const fs::path outside = root_ / "outside";  // not in the home
    const fs::path theme = layout_.icon_theme;
    const fs::path other_icon = theme / "48x48" / "apps" / "otherapp.png";
    const fs::path another_users = theme / "22x22" / "apps" / "dayglass.png";
    fs::path climbing = theme / "48x48" / "apps";
    for (int i = 0; i < 7; ++i) climbing /= "..";  // apps, 48x48, hicolor, icons, share, .local, the home
    climbing /= fs::path("outside") / "file.txt";
    const fs::path beside_entry = layout_.desktop_entry / ".." / "other.desktop";
    const bool root = ::geteuid() == 0;
    auto listing = [](const std::vector<fs::path>& paths) {
        std::string bytes;
        for (const fs::path& path : paths) bytes += path.string() + '\0';
        return bytes;
    };
    struct Case {
        std::string what;
        std::function<std::optional<std::string>(const std::string& own)> list;  // from the install's own
        std::vector<fs::path> named;  // said not to be removed
        std::vector<fs::path> kept;   // planted, and there afterwards as they were
        bool fallback = false;        // the list cannot be used
    };
    std::vector<Case> cases{
        {"the install's own list", [](const std::string& own) { return own; }, {}, {}},
        {"a file below a folder link to outside the home",
         [&](const std::string& own) {
             fs::create_directory_symlink(outside, theme / "x");
             return own + listing({theme / "x" / "file.txt"});
         },
         {theme / "x" / "file.txt"},
         {outside / "file.txt"}},
        {"our icon name below a size folder that is a link",
         [&](const std::string& own) {
             fs::create_directory_symlink(outside, theme / "96x96");
             return own + listing({theme / "96x96" / "apps" / "dayglass.png"});
         },
         {theme / "96x96" / "apps" / "dayglass.png"},
         {outside / "apps" / "dayglass.png"}},
        {"another program's icon",
         [&](const std::string& own) {
             write(other_icon, "theirs");
             return own + listing({other_icon});
         },
         {other_icon},
         {other_icon}},
        {"paths that climb out by ..", [&](const std::string& own) { return own + listing({climbing, beside_entry}); },
         {climbing, beside_entry},
         {outside / "file.txt", layout_.desktop_entry.parent_path() / "other.desktop"}},
        {"garbage", [](const std::string&) { return "\x89PNG\r\n\x1a\n\0\xff\xfe garbage"s; }, {}, {}, true},
        {"garbage between NUL bytes", [](const std::string&) { return "not a path\0\x01\x02\0"s; }, {}, {}, true},
        {"an empty list", [](const std::string&) { return std::string(); }, {}, {}, true},
        {"a missing list", [](const std::string&) { return std::nullopt; }, {}, {}, true},
    };
    if (root) {
        cases.push_back({"another user's file of our name",
                         [&](const std::string& own) {
                             write(another_users, "theirs");
                             EXPECT_EQ(::chown(another_users.c_str(), 65534, 65534), 0);
                             return own + listing({another_users});
                         },
                         {another_users},
                         {another_users}});
    }

    auto none = [](const Args&) { return base::Result<int>(0); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(outside);
        for (const fs::path& planted : {theme / "x", theme / "96x96", other_icon, another_users}) fs::remove(planted);
        write(outside / "file.txt", "theirs");
        write(outside / "apps" / "dayglass.png", "theirs");
        write(layout_.desktop_entry.parent_path() / "other.desktop", "theirs");
        // Every icon of a release is there; the test's archive installs (and lists) two of them.
        for (const fs::path& icon : release_icons()) write(theme / icon, "icon");
        ASSERT_TRUE(install(layout_, unpack("1"), environment()));
        fs::remove_all(layout_.program_folder / "share");  // the list, or the release's names, tell the icons
        const std::optional<std::string> list = c.list(read(layout_.manifest()));
        if (list) write(layout_.manifest(), *list);
        else fs::remove(layout_.manifest());

        said_.clear();
        const base::Status removed = uninstall(layout_, UninstallRequest{.silent = true}, uninstall_environment(none));

        for (const fs::path& gone : {layout_.program_folder, layout_.link, layout_.desktop_entry, icons()[0],
                                     icons()[1]}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
        }
        if (c.fallback) {
            for (const fs::path& icon : release_icons()) EXPECT_FALSE(fs::exists(theme / icon)) << icon;
        }
        for (const fs::path& kept : c.kept) EXPECT_EQ(read(kept), "theirs") << kept;
        std::vector<std::string> not_removed;
        for (const std::string& line : said_)
            if (line.starts_with("Not removed: ")) not_removed.push_back(line);
        EXPECT_EQ(not_removed.size(), c.named.size()) << testing::PrintToString(said_);
        for (std::size_t i = 0; i < std::min(c.named.size(), not_removed.size()); ++i) {
            EXPECT_TRUE(not_removed[i].starts_with("Not removed: " + c.named[i].string()) ||
                        not_removed[i].starts_with("Not removed: cannot remove " + c.named[i].string()))
                << not_removed[i];
        }
        const bool told_fallback = std::any_of(said_.begin(), said_.end(), [](const std::string& line) {
            return line.starts_with("The list of installed files cannot be used");
        });
        EXPECT_EQ(told_fallback, c.fallback) << testing::PrintToString(said_);
        EXPECT_EQ(removed.ok(), c.named.empty());
        EXPECT_EQ(said_.back() == "Dayglass is removed; your recorded usage and settings are kept.", c.named.empty())
            << said_.back();
    }
}

// The program folder is removed without following a link in its place: what such a link leads to stays, and the
// uninstall names it and fails.
TEST_F(Installation, TheProgramFolderIsNotReachedThroughALink) {
    const fs::path elsewhere = root_ / "elsewhere";
    struct Case {
        const char* what;
        fs::path link;     // made a link to `elsewhere`, which holds what was there
        fs::path program;  // the program as reached through the link
        std::string named;
    };
    const Case cases[] = {
        {"the program folder", layout_.program_folder, elsewhere / "dayglass",
         "cannot remove " + layout_.program_folder.string() + ": it is a link, which is not followed"},
    };
    auto none = [](const Args&) { return base::Result<int>(0); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(layout_.lib_folder);
        fs::remove_all(elsewhere);
        ASSERT_TRUE(install(layout_, unpack("1"), environment()));
        fs::rename(c.link, elsewhere);
        fs::create_directory_symlink(elsewhere, c.link);
        said_.clear();
        EXPECT_FALSE(uninstall(layout_, UninstallRequest{.silent = true}, uninstall_environment(none)));
        EXPECT_EQ(read(c.program), "#!/bin/sh\necho 1\n");
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_EQ(said_.back(), "Not removed: " + c.named);
        EXPECT_FALSE(fs::exists(layout_.desktop_entry));  // the other parts go all the same
    }
}

// A folder above those the install writes into may be a link of the user's (a home on a second disk, a dotfiles
// manager). The installer writes through it, ends a running Dayglass (which the kernel names by the path with the
// links resolved) and removes an icon the new release dropped through it; the uninstall program ends the running
// Dayglass and removes what the install put there through it too, under its lock and with the leftovers beside the
// program folder. The user's link, what else it leads to, and another program of the same file name stay. A home
// without links is the first case.
TEST_F(Installation, SetupFollowsTheUsersLinksAboveTheInstallsFolders) {
    const fs::path elsewhere = root_ / "elsewhere";
    const fs::path share = home_ / ".local" / "share";
    const fs::path links[] = {{},
                              home_ / ".local",
                              layout_.lib_folder,
                              layout_.link.parent_path(),
                              share,
                              layout_.desktop_entry.parent_path(),
                              share / "icons",
                              layout_.icon_theme};
    const std::uint32_t other_program = start_sleeping(root_ / "other" / "dayglass");
    auto none = [](const Args&) { return base::Result<int>(0); };
    for (const fs::path& link : links) {
        SCOPED_TRACE(link.empty() ? "no link" : link.string());
        fs::remove_all(home_);
        fs::remove_all(elsewhere);
        write(elsewhere / "theirs.txt", "theirs");
        if (!link.empty()) {
            fs::create_directories(link.parent_path());
            fs::create_directory_symlink(elsewhere, link);
        }
        ASSERT_TRUE(install(layout_, unpack("1"), environment()));

        const std::uint32_t updated = start_sleeping(layout_.program);
        InstallRequest next = unpack("2");
        fs::remove(next.unpacked / "program" / "share" / "icons" / "hicolor" / "16x16" / "apps" / "dayglass.png");
        ASSERT_TRUE(install(layout_, next, environment()));
        EXPECT_FALSE(processes_->is_running(updated)) << "the install did not end the running Dayglass";
        EXPECT_FALSE(fs::exists(fs::symlink_status(icons()[0]))) << "the dropped icon stayed";
        EXPECT_EQ(read(icons()[1]), "svg");

        const std::uint32_t removed_under = start_sleeping(layout_.program);
        const fs::path leftover = layout_.lib_folder / ".dayglass-setup.Ab12Cd";
        write(leftover / "dayglass", "left");
        said_.clear();
        {
            auto lock = SetupLock::acquire(layout_.setup_lock(), std::chrono::seconds(1));
            ASSERT_TRUE(lock) << lock.error();
            const base::Status removed =
                uninstall(layout_, UninstallRequest{.silent = true}, uninstall_environment(none));
            EXPECT_TRUE(removed) << removed.error();
        }
        EXPECT_FALSE(processes_->is_running(removed_under)) << "the uninstall did not end the running Dayglass";
        ASSERT_FALSE(said_.empty());
        EXPECT_EQ(said_.front(), "Closed the running Dayglass.");
        EXPECT_EQ(said_.back(), "Dayglass is removed; your recorded usage and settings are kept.");
        for (const fs::path& gone : {layout_.program_folder, layout_.link, layout_.desktop_entry, icons()[0],
                                     icons()[1], leftover}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
        }
        if (!link.empty()) {
            EXPECT_EQ(fs::read_symlink(link), elsewhere);
        }
        EXPECT_EQ(read(elsewhere / "theirs.txt"), "theirs");
    }
    EXPECT_TRUE(processes_->is_running(other_program)) << "another program of the same file name was ended";
}

// A Dayglass that another user runs from the same file (readable to root) is never ended.
TEST_F(Installation, AnotherUsersDayglassIsNeverEnded) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as a second user";
    }
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(install(layout_, unpack("1"), environment()));
    const std::uint32_t theirs = start_sleeping(
        layout_.program, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    for (int i = 0; i < 500 && processes_->image_path(theirs) != layout_.program; ++i) usleep(10000);
    ASSERT_EQ(processes_->image_path(theirs), layout_.program) << "the other user's program did not start";

    EXPECT_TRUE(instances_of(layout_.program, *processes_).empty());
    ASSERT_TRUE(install(layout_, unpack("2"), environment()));
    ASSERT_TRUE(uninstall(layout_, UninstallRequest{.silent = true},
                          uninstall_environment([](const Args&) { return base::Result<int>(0); })));
    EXPECT_TRUE(processes_->is_running(theirs));
}

// A list that names many paths where an install writes nothing: the first of them are named, one line counts the
// others, and the error counts them all.
TEST_F(Installation, ManyPartsThatStayAreNamedUpToALimit) {
    ASSERT_TRUE(install(layout_, unpack("1"), environment()));
    constexpr std::size_t kListed = 1000;
    auto listed = [&](std::size_t i) { return home_ / "not ours" / std::to_string(i); };
    std::string list = read(layout_.manifest());
    for (std::size_t i = 0; i < kListed; ++i) list += listed(i).string() + '\0';
    write(layout_.manifest(), list);

    said_.clear();
    auto failed = uninstall(layout_, UninstallRequest{.silent = true},
                            uninstall_environment([](const Args&) { return base::Result<int>(0); }));
    ASSERT_FALSE(failed);
    const std::string counted = std::to_string(kListed) + " part(s) of the installation could not be removed (";
    EXPECT_TRUE(failed.error().starts_with(counted)) << failed.error();
    std::vector<std::string> named;
    for (const std::string& line : said_)
        if (line.starts_with("Not removed: ")) named.push_back(line);
    ASSERT_EQ(named.size(), kNotRemovedNamed);
    for (std::size_t i = 0; i < named.size(); ++i) {
        EXPECT_TRUE(named[i].starts_with("Not removed: " + listed(i).string() + ": ")) << named[i];
    }
    EXPECT_EQ(said_.back(), "And " + std::to_string(kListed - kNotRemovedNamed) + " more parts were not removed.");
    EXPECT_FALSE(fs::exists(layout_.program_folder));
}

// A newer installation drops what the previous one listed and it no longer ships; what else the previous list
// names (another program's icon put there by an edit) stays.
TEST_F(Installation, AnIconAReleaseDroppedIsRemoved) {
    ASSERT_TRUE(install(layout_, unpack("1"), environment()));
    const fs::path other_icon = layout_.icon_theme / "48x48" / "apps" / "otherapp.png";
    write(other_icon, "theirs");
    auto previous = read_manifest(layout_.manifest());
    ASSERT_TRUE(previous);
    previous->push_back(other_icon);
    ASSERT_TRUE(write_manifest(layout_.manifest(), *previous));
    InstallRequest next = unpack("2");
    fs::remove(next.unpacked / "program" / "share" / "icons" / "hicolor" / "16x16" / "apps" / "dayglass.png");
    ASSERT_TRUE(install(layout_, next, environment()));
    EXPECT_FALSE(fs::exists(icons()[0]));
    EXPECT_TRUE(fs::exists(icons()[1]));
    EXPECT_EQ(read(other_icon), "theirs");
    auto listed = read_manifest(layout_.manifest());
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<fs::path>{layout_.link, icons()[1], layout_.desktop_entry}));
}

// The running program ends before the uninstall report runs, so the two never share the analytics files.
TEST_F(Installation, UninstallEndsTheProgramBeforeItsReport) {
    ASSERT_TRUE(install(layout_, unpack("1"), environment()));
    ASSERT_TRUE(copy_file_atomic("/bin/sleep", layout_.program));
    ASSERT_TRUE(start_detached({layout_.program.string(), "600"}));
    std::vector<std::uint32_t> running;
    for (int i = 0; i < 500 && running.empty(); ++i) {  // the detached start takes a moment to exec
        running = instances_of(layout_.program, *processes_);
        if (running.empty()) usleep(10000);
    }
    ASSERT_EQ(running.size(), 1U);
    std::optional<std::size_t> running_at_report;
    ASSERT_TRUE(uninstall(layout_, UninstallRequest{.silent = true}, uninstall_environment([&](const Args&) {
                              running_at_report = instances_of(layout_.program, *processes_).size();
                              return base::Result<int>(0);
                          })));
    ASSERT_TRUE(running_at_report);
    EXPECT_EQ(*running_at_report, 0U);
}

TEST_F(Installation, UninstallRemovesTheInstallationButNotTheData) {
    ASSERT_TRUE(install(layout_, unpack("1"), environment()));
    write(layout_.autostart_entry, "[Desktop Entry]\nExec=x --autostart\n");
    const fs::path data = home_ / ".config" / "app.kelvra.dayglass" / "settings.json";
    write(data, "{}");
    write(home_ / ".local" / "share" / "icons" / "hicolor" / "16x16" / "apps" / "other.png", "other");

    struct Case {
        Args args;
        std::optional<std::string> bye;
        Args report;
        std::vector<std::string> opened;
    };
    const std::string bye = "https://example.test/bye/?a=dayglass&v=0.3.1";
    const Case cases[] = {
        {{}, bye, {"--report-uninstall"}, {bye}},
        {{"--silent"}, bye, {"--report-uninstall", "--silent"}, {}},
        {{"--reinstall"}, bye, {"--report-uninstall", "--reinstall"}, {}},
        {{}, std::string("file:///etc/passwd"), {"--report-uninstall"}, {}},  // only web addresses
        {{}, std::nullopt, {"--report-uninstall"}, {}},
    };
    for (const Case& c : cases) {
        if (!fs::exists(layout_.program)) {
            ASSERT_TRUE(install(layout_, unpack("again"), environment()));
        }
        const base::Status stored =
            c.bye ? store_->write_string(app_key(), "ByeUrl", *c.bye) : store_->remove_value(app_key(), "ByeUrl");
        ASSERT_TRUE(stored);
        std::vector<Args> ran;
        std::vector<std::string> opened;
        UninstallEnvironment env{*processes_,
                                 *store_,
                                 [&](const Args& argv) {
                                     ran.push_back(argv);
                                     return base::Result<int>(0);
                                 },
                                 [&](std::string_view url) {
                                     opened.emplace_back(url);
                                     return base::Status{};
                                 },
                                 std::chrono::seconds(5),
                                 {},
                                 {}};
        auto request = parse_uninstall_args(c.args);
        ASSERT_TRUE(request);
        ASSERT_TRUE(uninstall(layout_, *request, env));

        Args report{layout_.program.string()};
        report.insert(report.end(), c.report.begin(), c.report.end());
        EXPECT_EQ(ran, std::vector<Args>{report});
        EXPECT_EQ(opened, c.opened);
        for (const fs::path& gone : {layout_.program_folder, layout_.link, layout_.desktop_entry,
                                     layout_.autostart_entry, layout_.icon_theme / "16x16" / "apps" / "dayglass.png",
                                     layout_.icon_theme / "scalable" / "apps" / "dayglass.svg"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
        }
        EXPECT_EQ(read(data), "{}");
        EXPECT_EQ(read(layout_.icon_theme / "16x16" / "apps" / "other.png"), "other");
    }
}

TEST_F(Installation, ALinkThatIsNotOursStays) {
    ASSERT_TRUE(install(layout_, unpack("1"), environment()));
    ASSERT_TRUE(replace_symlink("/usr/bin/true", layout_.link));
    UninstallEnvironment env{*processes_,
                             *store_,
                             [](const Args&) { return base::Result<int>(0); },
                             [](std::string_view) { return base::Status{}; },
                             std::chrono::seconds(5),
                             {},
                             {}};
    ASSERT_TRUE(uninstall(layout_, UninstallRequest{.silent = true}, env));
    EXPECT_EQ(fs::read_symlink(layout_.link), "/usr/bin/true");
}

// A copy of a system program under the installed program's name, started as the application would be.
class Instances : public Folders {
protected:
    fs::path copy_as_program(const char* system_program) {
        const fs::path program = root_ / "lib dü" / "dayglass";
        EXPECT_TRUE(copy_file_atomic(system_program, program));
        return program;
    }
    std::unique_ptr<platform::Processes> processes_ = platform::make_linux_processes();
};

TEST_F(Instances, EndedInAnOrderlyWayAndForcedOnlyAfterTheGrace) {
    const fs::path program = copy_as_program("/bin/sleep");
    ASSERT_TRUE(start_detached({program.string(), "600"}));
    ASSERT_TRUE(start_detached({program.string(), "600"}));
    std::vector<std::uint32_t> found;
    for (int i = 0; i < 500 && found.size() < 2; ++i) {  // the detached starts take a moment to exec
        found = instances_of(program, *processes_);
        if (found.size() < 2) usleep(10000);
    }
    ASSERT_EQ(found.size(), 2U);
    const Ended ended = end_instances(program, *processes_, std::chrono::seconds(10));
    EXPECT_EQ(ended.pids.size(), 2U);
    EXPECT_EQ(ended.forced, 0U);
    EXPECT_TRUE(instances_of(program, *processes_).empty());
}

TEST_F(Instances, OneThatIgnoresTheRequestIsForced) {
    const fs::path program = copy_as_program("/bin/sh");
    const fs::path ready = root_ / "ready";
    const fs::path never_written = root_ / "fifo";
    ASSERT_EQ(mkfifo(never_written.c_str(), 0600), 0);
    // Only built-in commands, so the shell never forks a second process of the same program.
    ASSERT_TRUE(start_detached({program.string(), "-c", "trap '' TERM; : >\"$0\"; read x <\"$1\"", ready.string(),
                                never_written.string()}));
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) usleep(10000);  // until it ignores SIGTERM
    ASSERT_TRUE(fs::exists(ready));
    ASSERT_EQ(instances_of(program, *processes_).size(), 1U);
    const Ended ended = end_instances(program, *processes_, std::chrono::milliseconds(300));
    EXPECT_EQ(ended.forced, 1U);
    EXPECT_TRUE(instances_of(program, *processes_).empty());
}

// "Dayglass is running" is said only of a program that did not end at once.
TEST(StartAndWatch, AProgramThatEndsAtOnceIsAnError) {
    EXPECT_TRUE(start_and_watch({"/bin/sleep", "2"}, std::chrono::milliseconds(200)));
    EXPECT_TRUE(start_and_watch({"/bin/true"}, std::chrono::seconds(10)));  // handed over to the one running
    auto failed = start_and_watch({"/bin/false"}, std::chrono::seconds(10));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "false ended right after it started (exit code 1)");
    EXPECT_FALSE(start_and_watch({"/no/such/program"}, std::chrono::seconds(1)));
}

// While another Dayglass holds the single-instance guard, a start may first wait for it: the start counts as
// running only once that wait is over, so that one that ends because the instance does not answer is no success,
// and one that hands itself over still is.
TEST(StartAndWatch, BehindARunningInstanceTheStartsVerdictIsAwaited) {
    std::string pattern = (fs::temp_directory_path() / "dayglass-setup-runtime-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path runtime = pattern;
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const int lock = ::open((runtime / "app.kelvra.setuptest.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    // As a start that gives up on an instance that does not answer, and one that hands itself over, each after
    // longer than the usual look.
    auto gave_up = start_and_watch({"/bin/sh", "-c", "sleep 2; exit 5"}, std::chrono::milliseconds(200),
                                   "app.kelvra.setuptest");
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error(), "sh ended: the instance already running does not answer (exit code 5)");
    EXPECT_TRUE(start_and_watch({"/bin/sh", "-c", "sleep 1; exit 0"}, std::chrono::milliseconds(200),
                                "app.kelvra.setuptest"));

    ::close(lock);
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(runtime);
}

// A second run waits for the first one's lock, for a bounded time, and then says why it gives up.
TEST_F(Folders, TheSetupLockWaitIsBounded) {
    const fs::path file = root_ / "lib" / ".dayglass-install.lock";
    auto first = SetupLock::acquire(file, std::chrono::seconds(1));
    ASSERT_TRUE(first) << first.error();
    int waited = 0;
    auto second = SetupLock::acquire(file, std::chrono::milliseconds(300), [&] { ++waited; });
    ASSERT_FALSE(second);
    EXPECT_EQ(waited, 1);
    EXPECT_NE(second.error().find("another Dayglass installer or uninstall program has been running"),
              std::string::npos) << second.error();
    { const SetupLock released = std::move(*first); }
    EXPECT_TRUE(SetupLock::acquire(file, std::chrono::milliseconds(300)));
}

TEST(RunAndWait, ExitCodesAndTheTimeLimit) {
    EXPECT_EQ(run_and_wait({"/bin/sh", "-c", "exit 3"}, std::chrono::seconds(10)).value_or(-1), 3);
    auto late = run_and_wait({"/bin/sleep", "600"}, std::chrono::milliseconds(100));
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().find("did not finish"), std::string::npos);
    EXPECT_FALSE(run_and_wait({"/no/such/program"}, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace dayglass::setup
