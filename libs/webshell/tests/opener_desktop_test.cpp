#include "webshell/opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/waits.hpp"

namespace webshell {
namespace {

namespace fs = std::filesystem;

// A private XDG data and config home with one application: it handles the scheme "dgtest" and folders, and
// writes the number of its arguments and each argument, one a line, into a FIFO the test reads. GIO reads
// these folders once, so they are set up before the first test runs.
struct FakeDesktop {
    fs::path root;
    fs::path fifo;

    FakeDesktop() {
        std::string pattern = (fs::temp_directory_path() / "webshell-opener-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "data/applications");
        fs::create_directories(root / "config");
        fifo = root / "handler.fifo";
        ::mkfifo(fifo.c_str(), 0600);

        const fs::path handler = root / "handler.sh";
        std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << fifo.string() << "'\n";
        fs::permissions(handler, fs::perms::owner_all);
        std::ofstream(root / "data/applications/dgtest-handler.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << handler.string()
            << " %u\nMimeType=x-scheme-handler/dgtest;inode/directory;\nNoDisplay=true\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/dgtest=dgtest-handler.desktop\n"
            << "inode/directory=dgtest-handler.desktop\n";
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }
    ~FakeDesktop() { fs::remove_all(root); }

    // What the handler received: its arguments, or nothing (a failure of the test) when it did not run in time.
    std::vector<std::string> take_arguments() const {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        const auto read = dayglass::testing::read_to_end(fd, "the handler's arguments");
        ::close(fd);
        EXPECT_TRUE(read.ok()) << read.error();
        const std::string text = read.ok() ? *read : "";
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        if (lines.empty()) return {};
        lines.erase(lines.begin());  // the count, checked through the size
        return lines;
    }
};

const FakeDesktop& desktop() {
    static const FakeDesktop instance;
    return instance;
}
[[maybe_unused]] const FakeDesktop& set_up_before_main = desktop();

TEST(OpenerTest, UrlGoesToTheDefaultHandlerAsOneArgument) {
    const std::string url = "dgtest://open/page?a=1&b=$(touch /tmp/x);c='q' \"w\"|d`e`";
    ASSERT_TRUE(open_url(url).ok());
    EXPECT_EQ(desktop().take_arguments(), std::vector<std::string>{url});
}

TEST(OpenerTest, FolderOpensWithItsHandler) {
    const fs::path folder = desktop().root / "a folder; $(odd)";
    fs::create_directories(folder);
    ASSERT_TRUE(open_path(folder).ok());
    const auto args = desktop().take_arguments();
    ASSERT_EQ(args.size(), 1U);
    // A file address or the path itself, depending on what the handler's entry declares.
    const std::string uri_form = "file://" + desktop().root.string() + "/a%20folder%3B%20%24%28odd%29";
    EXPECT_TRUE(args[0] == folder.string() || args[0] == uri_form) << args[0];
}

TEST(OpenerTest, WhatCannotBeOpenedIsAnError) {
    struct Case {
        const char* target;
        const char* why;
    };
    for (const Case& c : {Case{"", "empty"}, Case{"not an address", "no scheme"},
                          Case{"dgtest://x\ny", "control character"},
                          Case{"dgunhandled-scheme:thing", "no handler for the scheme"}}) {
        const auto status = open_url(c.target);
        EXPECT_FALSE(status.ok()) << c.why;
        if (!status.ok()) {
            EXPECT_FALSE(status.error().empty()) << c.why;
        }
    }
    const auto missing = open_path(desktop().root / "no such file");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("no such file or folder"), std::string::npos) << missing.error();
    EXPECT_FALSE(open_path("").ok());
}

}  // namespace
}  // namespace webshell
