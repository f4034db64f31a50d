// Starts that fail, run as real processes in a private home. Without a usable X display (none named, none there,
// or one that never answers) the program says so on one line, logs it and ends with its own status, starting
// nothing in its place and writing no crash entry. A chain of restarts whose every start panics before the shell
// is set up stops at the crash-loop rule. This process is the subreaper of everything the programs start, so no
// replacement escapes the count: the chain has ended when this process has no child left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/descendants.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A home of its own: the XDG folders, the runtime folder and the temporary folder all inside one folder that
// goes away at the end.
class PrivateHome {
public:
    PrivateHome() {
        std::string pattern = (fs::temp_directory_path() / "dayglass-start-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        for (const char* folder : {"home", "config", "data", "cache", "tmp"}) fs::create_directories(root_ / folder);
        fs::create_directories(root_ / "runtime");
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
    }
    ~PrivateHome() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const fs::path& root() const { return root_; }
    // The environment of a start: this home, PATH and the sanitizers' options, and `extra`.
    std::vector<std::string> env(const std::vector<std::string>& extra) const {
        std::vector<std::string> env{"HOME=" + (root_ / "home").string(),
                                     "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                     "XDG_DATA_HOME=" + (root_ / "data").string(),
                                     "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                     "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
                                     "TMPDIR=" + (root_ / "tmp").string()};
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    // Every file of that name anywhere in the home.
    std::vector<fs::path> find(const std::string& name) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (entry.path().filename() == name) found.push_back(entry.path());
        }
        return found;
    }

private:
    fs::path root_;
};

struct Finished {
    int status = -1;                                   // the first process's wait status
    std::chrono::steady_clock::duration took{};        // from its start to its end
    std::vector<pid_t> others;                         // every other process that ended here
    bool ended = false;                                // all of them ended within the limit
};

// A display that takes connections and never answers (a stale forwarded display, a stopped X server): a socket
// listening on 127.0.0.1 at the port of display number n (6000 + n) that accepts nothing and says nothing.
class SilentDisplay {
public:
    SilentDisplay() {
        for (int number = 100; number < 1000 && fd_ < 0; ++number) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
            if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 8) == 0) {
                fd_ = fd;
                number_ = number;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        if (fd_ < 0) throw std::runtime_error("no free display port on 127.0.0.1");
    }
    ~SilentDisplay() { ::close(fd_); }
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;

    // The value of DISPLAY that names it.
    std::string name() const { return "127.0.0.1:" + std::to_string(number_); }
    // Whether a program has connected, waiting at most `limit`.
    bool connected_within(std::chrono::milliseconds limit) const {
        pollfd waiting{fd_, POLLIN, 0};
        return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
    }

private:
    int fd_ = -1;
    int number_ = 0;
};

// Starts `program` with `env` and standard error into `err`; 0 when it cannot be started.
pid_t start_program(const std::string& program, const std::vector<std::string>& env, const fs::path& err) {
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t first = 0;
    const int spawned = posix_spawn(&first, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) return first;
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    return 0;
}

// Reaps `first`, started at `started`, and everything started from it until none is left, at most until
// `limit` after the start; what is still running then is killed.
Finished reap_to_the_end(pid_t first, std::chrono::steady_clock::time_point started, std::chrono::seconds limit) {
    Finished finished;
    if (first == 0) return finished;
    const auto deadline = started + limit;
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == first) {
            finished.status = status;
            finished.took = std::chrono::steady_clock::now() - started;
        } else if (pid > 0) {
            finished.others.push_back(pid);
        } else if (pid < 0 && errno == ECHILD) {
            finished.ended = true;
            return finished;
        } else if (std::chrono::steady_clock::now() > deadline) {
            break;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    // A chain that did not end.
    dayglass::testing::end_every_descendant();
    return finished;
}

Finished run_to_the_end(const std::string& program, const std::vector<std::string>& env, const fs::path& err,
                        std::chrono::seconds limit) {
    const auto started = std::chrono::steady_clock::now();
    return reap_to_the_end(start_program(program, env, err), started, limit);
}

class FailedStarts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(dayglass::testing::become_subreaper()); }
};

TEST_F(FailedStarts, WithoutAnXDisplayTheProgramSaysSoAndEndsAlone) {
    const std::string needs =
        "Dayglass cannot start: its window and tray need an X display (X11, or XWayland in a Wayland session), and ";
    const SilentDisplay silent;
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string line;
    };
    const Case cases[] = {
        {"only WAYLAND_DISPLAY", {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"},
         needs + "DISPLAY is not set (only WAYLAND_DISPLAY is)"},
        {"nothing set", {}, needs + "DISPLAY is not set"},
        {"a display that is not there", {"DISPLAY=:65531"},
         needs + "the display \":65531\" named by DISPLAY cannot be opened"},
        {"a display that takes the connection and never answers", {"DISPLAY=" + silent.name()},
         needs + "the display \"" + silent.name() + "\" named by DISPLAY did not answer within 5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateHome home;
        const fs::path err = home.root() / "stderr.txt";
        const Finished finished = run_to_the_end(DAYGLASS_PROGRAM, home.env(c.env), err, 60s);
        ASSERT_TRUE(finished.ended) << "the program or a process it started was still running after 60 s";
        std::cout << c.name << ": ended after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(finished.took).count() << " ms\n";
        EXPECT_TRUE(WIFEXITED(finished.status) && WEXITSTATUS(finished.status) == 4)
            << "wait status " << finished.status;
        EXPECT_EQ(read_file(err), c.line + "\n");
        EXPECT_TRUE(finished.others.empty()) << "another process was started";
        EXPECT_TRUE(home.find("crash.log").empty()) << home.find("crash.log").front();
        const std::vector<std::string> log = lines_of(read_file(home.root() / "config/app.kelvra.dayglass/app.log"));
        ASSERT_EQ(log.size(), 1U);
        EXPECT_EQ(log[0].substr(log[0].find(' ') + 1), c.line);
    }
}

// While the program waits for a display's answer, a termination request ends it at once, as it would any
// other program: nothing of it runs yet that would need an orderly end.
TEST_F(FailedStarts, ATerminationRequestEndsTheWaitForADisplayThatDoesNotAnswer) {
    const SilentDisplay silent;
    PrivateHome home;
    const fs::path err = home.root() / "stderr.txt";
    const auto started = std::chrono::steady_clock::now();
    const pid_t program = start_program(DAYGLASS_PROGRAM, home.env({"DISPLAY=" + silent.name()}), err);
    ASSERT_NE(program, 0);
    const bool connected = silent.connected_within(30s);
    EXPECT_TRUE(connected) << "the program did not connect to the display within 30 s";
    if (connected) ::kill(program, SIGTERM);
    const Finished finished = reap_to_the_end(program, started, 60s);
    ASSERT_TRUE(finished.ended) << "the program or a process it started was still running after 60 s";
    EXPECT_TRUE(WIFSIGNALED(finished.status) && WTERMSIG(finished.status) == SIGTERM)
        << "wait status " << finished.status << ", standard error: " << read_file(err);
    EXPECT_TRUE(finished.others.empty()) << "another process was started";
    EXPECT_TRUE(home.find("crash.log").empty()) << home.find("crash.log").front();
}

TEST_F(FailedStarts, RestartsOfAStartThatPanicsBeforeItsSetupStopAtTheCrashLoop) {
    PrivateHome home;
    const fs::path err = home.root() / "stderr.txt";
    const fs::path starts = home.root() / "starts.txt";
    const Finished finished =
        run_to_the_end(EARLY_PANIC_PROGRAM, home.env({"EARLY_PANIC_STARTS=" + starts.string()}), err, 180s);
    ASSERT_TRUE(finished.ended) << "the chain of restarts was still going after 180 s:\n" << read_file(starts);

    // The first start and three restarts, each started by the one before it.
    const std::vector<std::string> chain = lines_of(read_file(starts));
    ASSERT_EQ(chain.size(), 4U) << read_file(starts);
    EXPECT_EQ(chain[0].find(' '), std::string::npos) << chain[0];
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const std::string previous = chain[i - 1].substr(0, chain[i - 1].find(' '));
        EXPECT_EQ(chain[i].substr(chain[i].find(' ') + 1), "--autostart --restarted --relaunch-after=" + previous);
    }
    EXPECT_EQ(finished.others.size(), 3U);

    // Each panic left its entry in the data folder; the last one found the crash loop and started nothing.
    const fs::path data = home.root() / "config/app.kelvra.earlypanic";
    std::vector<std::string> notes;
    const std::regex header(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \(\d+\) v\? panic in thread 'main' at \S+: failed before the setup)");
    const std::vector<std::string> log = lines_of(read_file(data / "crash.log"));
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        if (std::regex_match(log[i], header)) notes.push_back(log[i + 1]);
    }
    EXPECT_EQ(notes, (std::vector<std::string>{"restarting hidden", "restarting hidden", "restarting hidden",
                                               "crash loop: not restarting"}))
        << read_file(data / "crash.log");
    EXPECT_EQ(lines_of(read_file(data / "restarts.json")).size(), 5U) << "three times, one per line";

    // Every panic's message reached standard error.
    const std::regex said_line(R"(panic at \S+early_panic_program\.cpp:\d+: failed before the setup)");
    std::size_t said = 0;
    for (const std::string& line : lines_of(read_file(err))) {
        if (std::regex_match(line, said_line)) ++said;
    }
    EXPECT_EQ(said, 4U) << read_file(err);
}

}  // namespace
