#include "dayglass/display_names.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace dayglass {
namespace {

namespace fs = std::filesystem;

class DesktopEntries : public ::testing::Test {
protected:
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
    fs::path exe(const std::string& name) {
        const fs::path p = root / "bin" / name;
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    DesktopEntryIndex index() { return DesktopEntryIndex({root / "user", root / "system"}); }
};

TEST_F(DesktopEntries, NameOfTheEntryThatStartsTheExecutable) {
    const auto editor = exe("editor");
    const auto viewer = exe("viewer");
    const auto link = root / "bin" / "ed-link";
    fs::create_symlink(editor, link);
    entry("system/editor.desktop", "[Desktop Entry]\nName=Editor\nExec=\"" + link.string() + "\" --new %U\n");
    entry("system/vendor/viewer.desktop",
          "# comment\n[Desktop Entry]\nName = Viewer\\tPlus\nTryExec=" + viewer.string() + "\nExec=true\n"
          "[Desktop Action New]\nName=Other\n");
    auto idx = index();
    EXPECT_EQ(idx.name_for(editor), "Editor");  // the link's real path
    EXPECT_EQ(idx.name_for(link), "Editor");
    EXPECT_EQ(idx.name_for(viewer), "Viewer\tPlus");
    EXPECT_FALSE(idx.name_for(root / "bin" / "none"));
}

TEST_F(DesktopEntries, EarlierFolderHidesTheSameIdAndSharedExecutablesNameNothing) {
    const auto tool = exe("tool");
    const auto python = exe("python");
    entry("user/vendor-tool.desktop", "[Desktop Entry]\nName=Mine\nHidden=true\nExec=" + tool.string() + "\n");
    entry("system/vendor/tool.desktop", "[Desktop Entry]\nName=Theirs\nExec=" + tool.string() + "\n");
    entry("system/a.desktop", "[Desktop Entry]\nName=App A\nExec=" + python.string() + " a.py\n");
    entry("system/b.desktop", "[Desktop Entry]\nName=App B\nExec=" + python.string() + " b.py\n");
    auto idx = index();
    EXPECT_FALSE(idx.name_for(tool));
    EXPECT_FALSE(idx.name_for(python));
}

TEST_F(DesktopEntries, DisplayNameTrimsCutsAndFallsBack) {
    const auto tool = exe("Tool.EXE");
    const auto blank = exe("blank");
    const auto longer = exe("long");
    entry("system/blank.desktop", "[Desktop Entry]\nName=\\s\\s\nExec=" + blank.string() + "\n");
    entry("system/long.desktop", "[Desktop Entry]\nName=  " + std::string(30, 'x') + std::string(40, 'y') +
                                     " \nExec=" + longer.string() + "\n");
    auto idx = index();
    EXPECT_EQ(display_name(idx, tool), "Tool");
    EXPECT_EQ(display_name(idx, blank), "blank");
    EXPECT_EQ(display_name(idx, longer), std::string(30, 'x') + std::string(34, 'y'));
}

TEST(FileNameDisplay, ExeSuffixOnly) {
    EXPECT_EQ(file_name_display("/opt/Notepad.EXE"), "Notepad");
    EXPECT_EQ(file_name_display("/opt/.exe"), "");
    EXPECT_EQ(file_name_display("/opt/setup.com"), "setup.com");
    EXPECT_EQ(file_name_display("/opt/app.exe.old"), "app.exe.old");
    EXPECT_EQ(file_name_display("plain"), "plain");
}

}  // namespace
}  // namespace dayglass
