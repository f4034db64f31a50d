/*
 * Tests how applications get keys and display names. A desktop-entry index scans folders of
 * entries and maps an executable to its entry's Name, running each scan on a thread of its own.
 * app_from_app_id turns a Wayland application id into the key and name the X11 path would give.
 * xdg_application_dirs builds the list of folders to scan, and file_name_display names a file by
 * dropping a .exe suffix. The fixture builds a private tree of executables and entries and scans
 * it in the calling thread.
 */
#include "dayglass/display_names.hpp"
#include "dayglass/identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace dayglass {
namespace {

namespace fs = std::filesystem;

class DesktopEntries : public ::testing::Test {
protected:
    // One folder per process and test name, so concurrent runs and tests never share files.
    fs::path root = fs::path(::testing::TempDir()) /
                    ("dayglass-entries-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(root / "user");
        fs::create_directories(root / "system" / "vendor");
        fs::create_directories(root / "bin");
    }
    void TearDown() override { fs::remove_all(root); }
    void entry(const fs::path& file, const std::string& text) { std::ofstream(root / file) << text; }
    // A runnable shell script under bin, so entries can point at a file that exists.
    fs::path exe(const std::string& name) {
        const fs::path p = root / "bin" / name;
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    DesktopEntryIndex index() { return scanned({root / "user", root / "system"}); }
    // An index that has scanned the folders, in the calling thread.
    static DesktopEntryIndex scanned(std::vector<fs::path> dirs) {
        // The callback runs the scan at once in the calling thread, so the index is complete when
        // refresh returns.
        DesktopEntryIndex idx(std::move(dirs), [](std::function<void()> scan) { scan(); });
        idx.refresh({});
        return idx;
    }
};

TEST_F(DesktopEntries, NameOfTheEntryThatStartsTheExecutable) {
    const auto editor = exe("editor");
    const auto viewer = exe("viewer");
    const auto link = root / "bin" / "ed-link";
    fs::create_symlink(editor, link);
    // The Exec quotes a symlink and carries an option and a field code; the link is resolved, so
    // both the real path and the link give Editor.
    entry("system/editor.desktop", "[Desktop Entry]\nName=Editor\nExec=\"" + link.string() + "\" --new %U\n");
    // An entry in a sub-folder, with a comment line, spaces around =, a \t escape in Name, and a
    // TryExec naming the viewer while Exec runs something else; the action group's Name is not
    // used.
    entry("system/vendor/viewer.desktop",
          "# comment\n[Desktop Entry]\nName = Viewer\\tPlus\nTryExec=" + viewer.string() + "\nExec=true\n"
          "[Desktop Action New]\nName=Other\n");
    auto idx = index();
    EXPECT_EQ(idx.name_for(editor), "Editor");  // the link's real path
    EXPECT_EQ(idx.name_for(link), "Editor");
    EXPECT_EQ(idx.name_for(viewer), "Viewer\tPlus");
    // An executable without an entry has no name.
    EXPECT_FALSE(idx.name_for(root / "bin" / "none"));
}

TEST_F(DesktopEntries, EarlierFolderHidesTheSameIdAndSharedExecutablesNameNothing) {
    const auto tool = exe("tool");
    const auto python = exe("python");
    // vendor-tool.desktop in the user folder has the same id as system/vendor/tool.desktop and is
    // Hidden, so it hides the system entry and tool gets no name.
    entry("user/vendor-tool.desktop", "[Desktop Entry]\nName=Mine\nHidden=true\nExec=" + tool.string() + "\n");
    entry("system/vendor/tool.desktop", "[Desktop Entry]\nName=Theirs\nExec=" + tool.string() + "\n");
    // Two entries starting the same executable make it ambiguous, so it is named by neither.
    entry("system/a.desktop", "[Desktop Entry]\nName=App A\nExec=" + python.string() + " a.py\n");
    entry("system/b.desktop", "[Desktop Entry]\nName=App B\nExec=" + python.string() + " b.py\n");
    auto idx = index();
    EXPECT_FALSE(idx.name_for(tool));
    EXPECT_FALSE(idx.name_for(python));
}

TEST_F(DesktopEntries, DisplayNameTrimsCutsAndFallsBack) {
    // Tool.EXE has no entry, so its name falls back to the file name with the .exe suffix dropped
    // whatever its case.
    const auto tool = exe("Tool.EXE");
    const auto blank = exe("blank");
    const auto longer = exe("long");
    // A name of only escaped spaces trims to nothing, so the executable's file name is used.
    entry("system/blank.desktop", "[Desktop Entry]\nName=\\s\\s\nExec=" + blank.string() + "\n");
    // Surrounding spaces are trimmed, and the 70 remaining characters are cut to 64, leaving 30 x
    // and 34 y.
    entry("system/long.desktop", "[Desktop Entry]\nName=  " + std::string(30, 'x') + std::string(40, 'y') +
                                     " \nExec=" + longer.string() + "\n");
    auto idx = index();
    EXPECT_EQ(display_name(idx, tool), "Tool");
    EXPECT_EQ(display_name(idx, blank), "blank");
    EXPECT_EQ(display_name(idx, longer), std::string(30, 'x') + std::string(34, 'y'));
}

// An entry larger than any real one is skipped unread.
TEST_F(DesktopEntries, OversizedEntriesAreSkippedAndTheNameFallsBack) {
    const auto big = exe("big");
    const auto fits = exe("fits");
    const std::string head = "[Desktop Entry]\nName=Big\nExec=" + big.string() + "\n#";
    // One byte over kMaxDesktopEntryBytes, so this entry is skipped, yet it still hides the system
    // entry of the same id, and big gets no name.
    entry("user/big.desktop", head + std::string(kMaxDesktopEntryBytes - head.size() + 1, 'x'));
    entry("system/big.desktop", "[Desktop Entry]\nName=Hidden By The Big One\nExec=" + big.string() + "\n");
    const std::string fits_head = "[Desktop Entry]\nName=Fits\nExec=" + fits.string() + "\n#";
    // Exactly kMaxDesktopEntryBytes, which is still read.
    entry("system/fits.desktop", fits_head + std::string(kMaxDesktopEntryBytes - fits_head.size(), 'x'));
    auto idx = index();
    EXPECT_EQ(idx.name_for(big), std::nullopt);
    EXPECT_EQ(display_name(idx, big), "big");
    EXPECT_EQ(idx.name_for(fits), "Fits");
}

// Scans run on a thread of their own, which ends with the scan; a look-up takes in the result once it is there.
TEST_F(DesktopEntries, ScansOnAThreadThatEndsWithTheScan) {
    const auto tool = exe("tool");
    entry("system/tool.desktop", "[Desktop Entry]\nName=Tool\nExec=" + tool.string() + "\n");
    // Counts the threads of this process named dayglass-names by reading each task's comm file.
    const auto scan_threads = [] {
        int count = 0;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            count += name == "dayglass-names";
        }
        return count;
    };
    // Without a callback, refresh scans on a thread of its own, so name_for gives nothing until
    // the scan's result has been taken in.
    DesktopEntryIndex idx({root / "user", root / "system"});
    idx.refresh({});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!idx.name_for(tool) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(idx.name_for(tool), "Tool") << "no scan ended within 20 s";
    // A single refresh makes a single scan, however many look-ups happen while polling.
    EXPECT_EQ(idx.scans(), 1u);
    while (scan_threads() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(scan_threads(), 0) << "the scan's thread did not end";
}

// The application a Wayland compositor names by its app_id gets the key that its process's executable gives on
// X11, and its entry's name.
TEST_F(DesktopEntries, ApplicationIdsMapToTheirEntrysProgramAndName) {
    const auto editor = exe("editor");
    fs::create_symlink(editor, root / "bin" / "ed-link");
    const auto viewer = exe("viewer");
    const auto spaced = exe("My Tool");
    exe("toolx");
    // A Flatpak tree: the Notes app's metadata names its command, and exports holds entries whose
    // Exec runs flatpak.
    const fs::path flatpak = root / "flatpak";
    const fs::path exports = flatpak / "exports/share/applications";
    fs::create_directories(exports);
    fs::create_directories(flatpak / "app/org.example.Notes/current/active");
    std::ofstream(flatpak / "app/org.example.Notes/current/active/metadata")
        << "[Application]\nname=org.example.Notes\nruntime=org.example.Platform/x86_64/1\ncommand=notes-wrapper\n";

    entry("system/editor.desktop", "[Desktop Entry]\nName=Editor\nExec=" + (root / "bin/ed-link").string() + " %F\n");
    entry("system/vendor/viewer.desktop",
          "[Desktop Entry]\nName=Viewer\nStartupWMClass=ViewerWin\nExec=" + viewer.string() + "\n");
    entry("system/org.example.Tool.desktop", "[Desktop Entry]\nName=  My Tool \nExec=env -u LANG GDK_BACKEND=x11 \"" +
                                                  spaced.string() + "\" --new-window %U\n");
    entry("system/org.example.Gone.desktop", "[Desktop Entry]\nName=Gone\nExec=gone-bin\n");
    entry("system/org.example.Bell.desktop",
          "[Desktop Entry]\nName=Bell\x07Ring\\tTab\xC2\x85\nExec=" + viewer.string() + "\n");
    entry("system/org.example.Long.desktop",
          "[Desktop Entry]\nName=\x01" + std::string(70, 'z') + "\nExec=" + viewer.string() + "\n");
    std::ofstream(exports / "org.example.Paint.desktop")
        << "[Desktop Entry]\nName=Paint\nExec=/usr/bin/flatpak run --branch=stable --arch=x86_64 "
           "--command=paint-app --file-forwarding org.example.Paint @@u %U @@\n";
    std::ofstream(exports / "org.example.Notes.desktop")
        << "[Desktop Entry]\nName=Notes\nExec=/usr/bin/flatpak run --branch=stable org.example.Notes\n";

    // PATH points only at the test's bin folder, so an id without an entry finds its program
    // there; it is restored after the cases.
    const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (root / "bin").c_str(), 1);
    auto idx = scanned({root / "user", root / "system", exports});
    struct Case {
        std::string app_id;
        std::string key;
        std::optional<std::string> name;  // none: named from the executable, as on X11
    };
    // Keys are lower-cased and names lose their control bytes. An id is matched to an entry's id,
    // its StartupWMClass, or a sub-folder id, and failing that to a program on PATH, and failing
    // that to the id itself.
    const Case cases[] = {
        {"editor", "editor", "Editor"},                 // plain; the link's real path, as /proc/<pid>/exe shows
        {"Editor", "editor", "Editor"},                 // the id's case does not matter
        {"ViewerWin", "viewer", "Viewer"},              // StartupWMClass of an entry with another id
        {"vendor-viewer", "viewer", "Viewer"},          // the id of an entry in a sub-folder
        {"org.example.Tool", "my tool", "My Tool"},     // env, its options and settings, quotes, field codes
        {"org.example.Paint", "paint-app", "Paint"},    // Flatpak with --command
        {"org.example.Notes", "notes-wrapper", "Notes"},  // Flatpak: the app's metadata
        {"org.example.Gone", "org.example.gone", "Gone"},  // the entry's program is not installed
        {"org.example.Bell", "viewer", "BellRingTab"},     // control characters leave the entry's name
        {"org.example.Long", "viewer", std::string(64, 'z')},  // and it is cut to 64 characters after that
        {"toolx", "toolx", std::nullopt},               // no entry: the program of that name on PATH
        {"Some.App", "some.app", "Some.App"},           // no entry, no program: the id itself
        // Ids that cannot name a program are charged under the id itself, without control characters.
        {"", "", ""},
        {".", ".", "."},
        {"..", "..", ".."},
        {"../bin/toolx", "../bin/toolx", "../bin/toolx"},
        {"Writer\t", "writer", "Writer"},
        {"Tab\tId\xC2\x85", "tabid", "TabId"},
        {"\x01\x7F", "", ""},
    };
    for (const auto& c : cases) {
        const AppIdentity app = app_from_app_id(idx, c.app_id, {});
        EXPECT_EQ(app.key, c.key) << c.app_id;
        EXPECT_EQ(app.name, c.name) << c.app_id;
    }
    ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(ApplicationDirs, XdgFoldersThenFlatpaksExportsUnlessListed) {
    // Both XDG variables are saved, and afterwards restored, or unset again if they were unset.
    const char* saved_home = std::getenv("XDG_DATA_HOME");
    const char* saved_dirs = std::getenv("XDG_DATA_DIRS");
    const std::optional<std::string> home = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
    const std::optional<std::string> dirs = saved_dirs ? std::optional<std::string>(saved_dirs) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/h", 1);
    ::setenv("XDG_DATA_DIRS", "/a:relative:/var/lib/flatpak/exports/share", 1);
    // The relative entry is dropped and each folder gets applications appended. The per-user
    // Flatpak exports under XDG_DATA_HOME come last, and the system Flatpak exports, already
    // listed, are not added twice.
    EXPECT_EQ(xdg_application_dirs(),
              (std::vector<fs::path>{"/h/applications", "/a/applications", "/var/lib/flatpak/exports/share/applications",
                                     "/h/flatpak/exports/share/applications"}));
    home ? ::setenv("XDG_DATA_HOME", home->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    dirs ? ::setenv("XDG_DATA_DIRS", dirs->c_str(), 1) : ::unsetenv("XDG_DATA_DIRS");
}

TEST(FileNameDisplay, ExeSuffixOnly) {
    // Only a trailing .exe, in any case, is dropped: .com and .exe.old stay, and ".exe" alone
    // leaves the empty string.
    EXPECT_EQ(file_name_display("/opt/Notepad.EXE"), "Notepad");
    EXPECT_EQ(file_name_display("/opt/.exe"), "");
    EXPECT_EQ(file_name_display("/opt/setup.com"), "setup.com");
    EXPECT_EQ(file_name_display("/opt/app.exe.old"), "app.exe.old");
    EXPECT_EQ(file_name_display("plain"), "plain");
}

}  // namespace
}  // namespace dayglass
