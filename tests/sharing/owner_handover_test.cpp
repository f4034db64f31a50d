// Two applications on the shell under one user, with different product slugs: exactly one shares, the other
// names it; when the owner is killed the other takes over at once, without waiting for the dead process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OwnerHandover : public ::testing::Test {
protected:
    OwnerHandover() {
        std::string pattern = (fs::temp_directory_path() / "kelvra-owner-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        for (const char* folder : {"config", "data", "tmp", "runtime"}) fs::create_directories(root_ / folder);
        fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    ~OwnerHandover() override {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path data_dir(const std::string& slug) const { return root_ / "config" / ("app.kelvra." + slug); }
    fs::path owner_file() const { return root_ / "data" / "Kelvra" / "sharing-owner.json"; }

    pid_t launch(const std::string& slug, const std::string& name) {
        fs::create_directories(data_dir(slug));
        std::ofstream(data_dir(slug) / "consent.json") << R"({"version": 2, "acceptedAt": 1700000000})";
        std::vector<std::string> env = {
            "HOME=" + root_.string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
            "TMPDIR=" + (root_ / "tmp").string(),
            "PATH=/usr/bin:/bin",
        };
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = OWNER_PROGRAM;
        std::vector<char*> argv = {program.data(), const_cast<char*>(slug.c_str()), const_cast<char*>(name.c_str()),
                                   nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start " << program;
            return -1;
        }
        children_.push_back(pid);
        return pid;
    }

    bool log_has(const std::string& slug, const std::string& message) const {
        return read_text(data_dir(slug) / "app.log").find(" " + message + "\n") != std::string::npos;
    }
    // Waits (in real time, at most `limit`) until the condition holds.
    template <class F>
    static bool wait_until(F condition, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    void reap(pid_t pid) {
        ::waitpid(pid, nullptr, 0);
        std::erase(children_, pid);
    }

    fs::path root_;
    std::vector<pid_t> children_;
};

TEST_F(OwnerHandover, ExactlyOneOwnerAndTheOtherTakesOverWhenItIsKilled) {
    const pid_t alpha = launch("alpha", "Alpha App");
    const pid_t beta = launch("beta", "Beta App");
    const std::string owner_line = "sdk: this app now shares for the PC (owner)";
    ASSERT_TRUE(wait_until(
        [&] {
            return (log_has("alpha", owner_line) && log_has("beta", "sdk: sharing is handled by Alpha App")) ||
                   (log_has("beta", owner_line) && log_has("alpha", "sdk: sharing is handled by Beta App"));
        },
        30s));
    const bool alpha_owns = log_has("alpha", owner_line);
    const std::string owner = alpha_owns ? "alpha" : "beta";
    const std::string delegate = alpha_owns ? "beta" : "alpha";
    const pid_t owner_pid = alpha_owns ? alpha : beta;
    EXPECT_FALSE(log_has(delegate, owner_line));
    EXPECT_NE(read_text(owner_file()).find("\"pid\": " + std::to_string(owner_pid)), std::string::npos);

    ASSERT_EQ(::kill(owner_pid, SIGKILL), 0);
    reap(owner_pid);
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return log_has(delegate, owner_line); }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 12s);
    EXPECT_FALSE(log_has(delegate, "sdk: waiting for the previous owner"));
    const pid_t new_owner = alpha_owns ? beta : alpha;
    EXPECT_NE(read_text(owner_file()).find("\"pid\": " + std::to_string(new_owner)), std::string::npos);

    // An orderly end of the owner removes its record.
    ASSERT_EQ(::kill(new_owner, SIGTERM), 0);
    reap(new_owner);
    EXPECT_FALSE(fs::exists(owner_file()));
    (void)owner;
}

}  // namespace
