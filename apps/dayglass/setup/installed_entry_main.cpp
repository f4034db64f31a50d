// Writes the desktop entry that `cmake --install` installs: the shipped entry with its Exec key naming the
// program by the absolute path the install puts it at. The install runs it, since only then is the prefix known.
#include <iostream>
#include <string>

#include "desktop_entry.hpp"
#include "files.hpp"

int main(int argc, char** argv) {
    using namespace dayglass::setup;
    if (argc != 4) {
        std::cerr << "usage: dayglass-installed-entry SHIPPED-ENTRY INSTALLED-PROGRAM OUTPUT\n";
        return 2;
    }
    auto shipped = read_file(argv[1]);
    if (!shipped) {
        std::cerr << "dayglass-installed-entry: " << shipped.error() << "\n";
        return 1;
    }
    auto entry = installed_desktop_entry(*shipped, argv[2]);
    if (!entry) {
        std::cerr << "dayglass-installed-entry: " << entry.error() << "\n";
        return 1;
    }
    if (auto written = write_file_atomic(argv[3], *entry); !written) {
        std::cerr << "dayglass-installed-entry: " << written.error() << "\n";
        return 1;
    }
    return 0;
}
