// For tests that run programs which start further programs (replacements, watchers): this process becomes the
// subreaper of everything started from it, so that no descendant outlives the test or escapes a count.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dayglass::testing {

// Orphans of everything this process starts become its children instead of init's.
inline bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// This process's children right now, from /proc.
inline std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> found;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::ostringstream text;
        text << in.rdbuf();
        const std::string stat = text.str();
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        std::string parent;
        fields >> state >> parent;
        if (parent == self) found.push_back(std::stoi(name));
    }
    return found;
}

// Kills and reaps every descendant (a subreaper's orphans included) until none is left: whatever a killed
// process started in its last moment becomes a child in turn and is ended on the next round.
inline void end_every_descendant() {
    while (::waitpid(-1, nullptr, WNOHANG) >= 0) {
        for (const pid_t child : children_of_this_process()) ::kill(child, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace dayglass::testing
