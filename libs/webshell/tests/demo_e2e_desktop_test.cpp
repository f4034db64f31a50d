// End to end: the demo program in a private desktop does one round trip page -> native -> page -> native,
// leaves a screenshot in the test artefacts, and ends through its orderly exit on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A child process whose standard output is read line by line.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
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

    // The next line that starts with `prefix`, or nullopt when the output ends or the time is up.
    std::optional<std::string> line_starting(const std::string& prefix, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.starts_with(prefix)) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    void signal(int sig) const { kill(pid_, sig); }
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

int run(std::vector<std::string> argv) {
    Child child(std::move(argv));
    return child.started() ? child.wait() : -1;
}

}  // namespace

TEST(Demo, RoundTripScreenshotAndOrderlyExit) {
    Child demo({WEBSHELL_DEMO});
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.line_starting("ready", std::chrono::seconds(60)));
    auto round_trip = demo.line_starting("round trip: ", std::chrono::seconds(120));
    ASSERT_TRUE(round_trip.has_value()) << "the page never reported the event back";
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
    EXPECT_TRUE(demo.line_starting("exit 0", std::chrono::seconds(30)));
    EXPECT_EQ(demo.wait(), 0);
}
