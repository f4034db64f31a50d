// Dropping the resident pages of the web engine's code: which mappings qualify, and that a drop gives the
// memory back while every byte reads as before, a private copy's written pages included (those are kept).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtk/resident_code.hpp"

namespace webshell::detail {
namespace {

namespace fs = std::filesystem;

// Each address-range line starts a new mapping and the field lines after it fill in that mapping;
// sizes are read in kB.
TEST(ResidentCode, SmapsEntriesAreReadWithTheirSizes) {
    const std::string text =
        "7f0000000000-7f0000004000 r-xp 00010000 08:01 1234                       /usr/lib/libwebkit2gtk-4.1.so.0\n"
        "Size:                 16 kB\n"
        "Rss:                  12 kB\n"
        "Anonymous:             0 kB\n"
        "Locked:                0 kB\n"
        "VmFlags: rd ex mr mw me\n"
        "7f0000004000-7f0000005000 rw-p 00000000 00:00 0 \n"
        "Rss:                   4 kB\n"
        "Anonymous:             4 kB\n"
        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
        "Rss:                   8 kB\n";
    const std::vector<Mapping> mappings = parse_smaps(text);
    ASSERT_EQ(mappings.size(), 3U);
    // Start and end come from the hexadecimal address range.
    EXPECT_EQ(mappings[0].start, 0x7f0000000000U);
    EXPECT_EQ(mappings[0].end, 0x7f0000004000U);
    EXPECT_EQ(mappings[0].permissions, "r-xp");
    EXPECT_EQ(mappings[0].path, "/usr/lib/libwebkit2gtk-4.1.so.0");
    // Rss gives resident_kb and Anonymous gives anonymous_kb.
    EXPECT_EQ(mappings[0].resident_kb, 12U);
    EXPECT_EQ(mappings[0].anonymous_kb, 0U);
    EXPECT_EQ(mappings[1].path, "");
    EXPECT_EQ(mappings[1].anonymous_kb, 4U);
    EXPECT_EQ(mappings[2].path, "");  // no file behind it
}

// Droppable means: permissions without w, a file whose own name starts with one of the listed
// prefixes, no anonymous or locked pages, and something resident.
TEST(ResidentCode, OnlyCleanReadOnlyMappingsOfTheNamedLibrariesAreDroppable) {
    const std::vector<std::string_view> libraries = {"libwebkit2gtk-", "libLLVM"};
    // Defaults are 8 kB resident and no anonymous or locked pages, so each case differs from a
    // droppable mapping in one detail.
    auto mapping = [](std::string permissions, std::string path, std::size_t anonymous = 0, std::size_t locked = 0) {
        Mapping m;
        m.start = 0x1000;
        m.end = 0x3000;
        m.permissions = std::move(permissions);
        m.path = std::move(path);
        m.resident_kb = 8;
        m.anonymous_kb = anonymous;
        m.locked_kb = locked;
        return m;
    };
    const struct {
        const char* name;
        Mapping mapping;
        bool droppable;
    } cases[] = {
        {"code of a named library", mapping("r-xp", "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.13"), true},
        {"read-only data", mapping("r--p", "/usr/lib/llvm-15/lib/libLLVM-15.so.1"), true},
        {"writable data", mapping("rw-p", "/usr/lib/libwebkit2gtk-4.1.so.0"), false},
        {"relocated data made read-only", mapping("r--p", "/usr/lib/libwebkit2gtk-4.1.so.0", 4), false},
        {"locked pages", mapping("r-xp", "/usr/lib/libwebkit2gtk-4.1.so.0", 0, 8), false},
        {"another library", mapping("r-xp", "/usr/lib/libgtk-3.so.0"), false},
        {"a library named like one in a folder", mapping("r-xp", "/opt/libLLVM/libc.so.6"), false},
        {"anonymous memory", mapping("r-xp", ""), false},
        {"a pseudo mapping", mapping("r-xp", "[vdso]"), false},
        {"nothing resident",
         [&] {
             // Same as a droppable case except that nothing is resident, so a drop would give
             // nothing back.
             Mapping m = mapping("r-xp", "/usr/lib/libLLVM-15.so.1");
             m.resident_kb = 0;
             return m;
         }(),
         false},
    };
    // The case name is streamed so a failure says which rule broke.
    for (const auto& c : cases) EXPECT_EQ(droppable(c.mapping, libraries), c.droppable) << c.name;
}

// A file of our own stands in for a library: one read-only mapping of it is dropped; one private mapping of it
// that was written and then made read-only keeps its written bytes (and is not dropped).
TEST(ResidentCode, ADropGivesBackCleanPagesAndKeepsEveryByte) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // Sixteen pages of a repeating 23-letter pattern; the period does not divide the page size, so
    // the pages differ and misplaced bytes would be caught.
    const std::size_t size = static_cast<std::size_t>(page) * 16;
    const fs::path file = fs::temp_directory_path() / ("libresident-test-" + std::to_string(::getpid()) + ".so");
    std::string contents(size, '\0');
    for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>('a' + i % 23);
    std::ofstream(file, std::ios::binary) << contents;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Two private mappings of the same file: clean only reads, while copied is writable so it can
    // gain privately copied pages.
    auto* clean = static_cast<char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    auto* copied = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    ::close(fd);
    ASSERT_NE(clean, MAP_FAILED);
    ASSERT_NE(copied, MAP_FAILED);
    std::memset(copied, 'Z', static_cast<std::size_t>(page));  // its first page becomes a private copy
    // Now copied has the same read-only permissions as clean, but its first page is anonymous, so
    // it is not droppable.
    ASSERT_EQ(::mprotect(copied, size, PROT_READ), 0);
    // volatile keeps the compiler from dropping the reads that make every page of both mappings
    // resident.
    volatile char sum = 0;
    for (std::size_t i = 0; i < size; i += static_cast<std::size_t>(page)) {
        sum = static_cast<char>(sum + clean[i] + copied[i]);  // every page resident
    }

    // Finds the mapping starting at the given address in this process's smaps; SIZE_MAX when none
    // is found, so every comparison fails.
    auto resident = [&](const char* at) -> std::size_t {
        std::ifstream in("/proc/self/smaps");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const Mapping& m : parse_smaps(text)) {
            if (m.start == reinterpret_cast<std::uintptr_t>(at)) return m.resident_kb;
        }
        return SIZE_MAX;
    };
    // All sixteen pages resident: with 4096-byte pages that is 65536 / 1024 = 64 kB.
    EXPECT_EQ(resident(clean), size / 1024);

    const std::string name = file.filename().string();
    // The file's full name serves as the prefix, so only this file's mappings match.
    const std::vector<std::string_view> libraries = {name};
    const Dropped dropped = drop_resident_code(libraries);
    // Only clean is dropped, and all of its pages are given back.
    EXPECT_EQ(dropped.mappings, 1U);
    EXPECT_EQ(dropped.kilobytes, size / 1024);
    EXPECT_EQ(resident(clean), 0U);
    // Reading after the drop loads the pages from the file again, so every byte is as before.
    EXPECT_EQ(std::string(clean, size), contents);
    // copied still holds its written first page and reads the rest from the file.
    EXPECT_EQ(std::string(copied, static_cast<std::size_t>(page)), std::string(static_cast<std::size_t>(page), 'Z'));
    EXPECT_EQ(std::string(copied + page, size - static_cast<std::size_t>(page)),
              contents.substr(static_cast<std::size_t>(page)));

    ::munmap(clean, size);
    ::munmap(copied, size);
    // The mappings are unmapped before the file is removed.
    fs::remove(file);
}

}  // namespace
}  // namespace webshell::detail
