// End to end: the demo program in a private desktop does one round trip page -> native -> page -> native,
// leaves a screenshot in the test artefacts, and ends through its orderly exit on SIGTERM.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/waits.hpp"

extern char** environ;

namespace {

// A child process whose standard output is read line by line.
class Child {
public:
    explicit Child(std::vector<std::string> argv) : name_(std::filesystem::path(argv.at(0)).filename()) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool started() const { return pid_ > 0; }

    // The next line that starts with `prefix`, or why it did not come within `limit`.
    base::Result<std::string> line_starting(const std::string& prefix, std::chrono::seconds limit) const {
        return dayglass::testing::read_line_starting(out_, prefix, name_ + "'s line \"" + prefix + "\"", limit);
    }

    void signal(int sig) const { kill(pid_, sig); }
    // The exit code (128 + the signal's number for a signal), or -1 when it did not end within `limit`.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto status = dayglass::testing::wait_for_exit(pid_, name_, limit);
        pid_ = -1;
        if (!status.ok()) {
            ADD_FAILURE() << status.error();
            return -1;
        }
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string name_;
};

int run(std::vector<std::string> argv) {
    Child child(std::move(argv));
    return child.started() ? child.wait() : -1;
}

}  // namespace

TEST(Demo, RoundTripScreenshotAndOrderlyExit) {
    Child demo({WEBSHELL_DEMO});
    ASSERT_TRUE(demo.started());
    const auto ready = demo.line_starting("ready", std::chrono::seconds(60));
    ASSERT_TRUE(ready.ok()) << ready.error();
    const auto round_trip = demo.line_starting("round trip: ", std::chrono::seconds(120));
    ASSERT_TRUE(round_trip.ok()) << round_trip.error();
    EXPECT_EQ(*round_trip, R"(round trip: {"count":1})");

    const std::filesystem::path artefacts = WEBSHELL_TEST_ARTIFACTS;
    std::filesystem::create_directories(artefacts);
    const auto shot = artefacts / "webshell-demo.png";
    std::filesystem::remove(shot);
    EXPECT_EQ(run({"import", "-window", "root", shot.string()}), 0);
    std::ifstream png(shot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, sizeof magic);
    EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    demo.signal(SIGTERM);
    const auto exit = demo.line_starting("exit 0", std::chrono::seconds(30));
    EXPECT_TRUE(exit.ok()) << exit.error();
    EXPECT_EQ(demo.wait(), 0);
}
