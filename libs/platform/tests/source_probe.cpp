// Prints the app.log line of the foreground source that the desktop of this process's session chooses. KWin tells
// programs apart by their executable's path, so the KWin tests put this program where an installed one would be.
#include <iostream>

#include "platform/desktop.hpp"

int main() {
    std::cout << platform::source_log_line(platform::make_linux_desktop()->foreground_source()) << std::endl;
    return 0;
}
