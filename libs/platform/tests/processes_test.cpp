/*
 * Tests the Linux process layer against real programs. It covers its own process, detached
 * children found through PATH, waiting with a timeout, terminating, forced kills, arguments passed
 * without a shell, and neutral answers for pids that have no process. It then tests FakeProcesses,
 * showing how it scripts processes and records waits and spawns. The fixture remembers each pid it
 * starts and terminates those still running at teardown, so a failed check leaves no sleep process
 * behind.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/processes.hpp"
#include "platform/testing/fake_system.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class LinuxProcesses : public ::testing::Test {
protected:
    // Starts a program, ending it at the end of the test if it still runs.
    std::uint32_t start(const std::vector<std::string>& argv) {
        // A failed spawn yields its error text in the expectation and returns 0, which each test
        // checks with ASSERT_NE before going on.
        auto pid = processes_->spawn_detached(argv);
        EXPECT_TRUE(pid.ok()) << (pid.ok() ? "" : pid.error());
        if (!pid) return 0;
        started_.push_back(*pid);
        return *pid;
    }
    void TearDown() override {
        for (const auto pid : started_)
            if (processes_->is_running(pid)) (void)processes_->terminate(pid);
    }

    std::unique_ptr<platform::Processes> processes_ = platform::make_linux_processes();
    std::vector<std::uint32_t> started_;
};

// A process id that no process has: above the kernel's largest.
std::uint32_t unused_pid() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    std::uint32_t max = 4194304;
    in >> max;
    return max + 1;
}

TEST_F(LinuxProcesses, KnowsItsOwnProcess) {
    const auto self = processes_->self_exe();
    ASSERT_TRUE(self.ok());
    // The expected path is canonical, so self_exe must give the executable with every symlink
    // resolved.
    EXPECT_EQ(*self, fs::canonical("/proc/self/exe"));
    EXPECT_EQ(processes_->self_pid(), static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(processes_->image_path(processes_->self_pid()), *self);
    EXPECT_TRUE(processes_->is_running(processes_->self_pid()));
}

TEST_F(LinuxProcesses, StartsADetachedChildFoundThroughThePathAndWatchesItEnd) {
    // "sleep" has no slash, so it can only be found by searching PATH.
    const auto pid = start({"sleep", "30"});
    ASSERT_NE(pid, 0U);
    EXPECT_EQ(processes_->image_path(pid), fs::canonical("/proc/" + std::to_string(pid) + "/exe"));
    EXPECT_EQ(processes_->image_path(pid)->filename(), "sleep");
    EXPECT_TRUE(processes_->is_running(pid));

    // Detached: the program is not our child to wait for.
    EXPECT_EQ(waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // 50ms is far shorter than the 30 seconds the child sleeps, so the first wait must time out;
    // 15s leaves ample room for the ending after terminate.
    EXPECT_EQ(processes_->wait_for_exit(pid, 50ms), platform::WaitOutcome::timed_out);
    ASSERT_TRUE(processes_->terminate(pid));
    EXPECT_EQ(processes_->wait_for_exit(pid, 15s), platform::WaitOutcome::exited);
    EXPECT_FALSE(processes_->is_running(pid));
}

TEST_F(LinuxProcesses, AForcedKillEndsTheProgram) {
    const auto pid = start({"sleep", "30"});
    ASSERT_NE(pid, 0U);
    ASSERT_TRUE(processes_->force_kill(pid));
    EXPECT_EQ(processes_->wait_for_exit(pid, 15s), platform::WaitOutcome::exited);
    EXPECT_FALSE(processes_->is_running(pid));
    // A pid above pid_max has no process, so force_kill reports failure.
    EXPECT_FALSE(processes_->force_kill(unused_pid()));
}

TEST_F(LinuxProcesses, AProgramThatEndsByItselfIsSeenToExit) {
    const auto pid = start({"/bin/true"});
    ASSERT_NE(pid, 0U);
    const auto outcome = processes_->wait_for_exit(pid, 15s);
    // It may be gone and reaped before the wait begins.
    EXPECT_TRUE(outcome == platform::WaitOutcome::exited || outcome == platform::WaitOutcome::could_not_open);
    EXPECT_FALSE(processes_->is_running(pid));
}

TEST_F(LinuxProcesses, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    // The process id in the file name keeps test runs apart.
    const fs::path out = fs::temp_directory_path() / ("platform-spawn-" + std::to_string(getpid()));
    fs::remove(out);
    // `touch` makes one file named exactly like the argument; a shell would have split or expanded it.
    const std::string name = out.string() + " $(x) ;*";
    const auto pid = start({"touch", name});
    ASSERT_NE(pid, 0U);
    // The wait's outcome is not checked; only the file's existence matters here.
    processes_->wait_for_exit(pid, 15s);
    EXPECT_TRUE(fs::exists(name));
    fs::remove(name);
}

TEST_F(LinuxProcesses, MissingProcessesAndProgramsGiveNeutralAnswersAndErrors) {
    // 0, a pid above pid_max, and 0x80000000, which does not fit a positive signed 32-bit pid_t,
    // must all give the same neutral answers.
    for (const std::uint32_t pid : {0U, unused_pid(), 0x80000000U}) {
        EXPECT_EQ(processes_->image_path(pid), std::nullopt) << pid;
        EXPECT_FALSE(processes_->is_running(pid)) << pid;
        EXPECT_EQ(processes_->wait_for_exit(pid, 10ms), platform::WaitOutcome::could_not_open) << pid;
        EXPECT_FALSE(processes_->terminate(pid)) << pid;
    }
    const auto missing = processes_->spawn_detached({"/nonexistent/program"});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("/nonexistent/program"), std::string::npos) << missing.error();
    // An empty argument list has no program to start and must fail.
    EXPECT_FALSE(processes_->spawn_detached({}).ok());
}

// An empty image path scripts a process that runs but whose path cannot be read. A running process
// times out until set_wait_outcome changes the answer, and an ended one gives could_not_open.
// waited_for records every wait, failed ones included. A spawn records its argv and creates a
// process whose image is argv[0]. After fail_spawn, spawns fail with the given message.
TEST(FakeProcesses, ScriptsProcessesAndRecordsRequests) {
    platform::testing::FakeProcesses p;
    p.put_process(100, "/usr/bin/editor");
    p.put_process(101, "");  // running, not readable
    EXPECT_EQ(p.image_path(100), fs::path("/usr/bin/editor"));
    EXPECT_EQ(p.image_path(101), std::nullopt);
    EXPECT_TRUE(p.is_running(101));
    EXPECT_EQ(p.wait_for_exit(100, 15s), platform::WaitOutcome::timed_out);
    p.set_wait_outcome(platform::WaitOutcome::exited);
    EXPECT_EQ(p.wait_for_exit(100, 15s), platform::WaitOutcome::exited);
    p.end_process(100);
    EXPECT_EQ(p.wait_for_exit(100, 15s), platform::WaitOutcome::could_not_open);
    EXPECT_EQ(p.waited_for(), (std::vector<std::uint32_t>{100, 100, 100}));

    const auto pid = p.spawn_detached({"/opt/app", "--autostart"});
    ASSERT_TRUE(pid.ok());
    EXPECT_EQ(p.image_path(*pid), fs::path("/opt/app"));
    EXPECT_EQ(p.spawned(), (std::vector<std::vector<std::string>>{{"/opt/app", "--autostart"}}));
    p.fail_spawn("no such file");
    EXPECT_EQ(p.spawn_detached({"/opt/app"}).error(), "no such file");
    EXPECT_TRUE(p.terminate(*pid));
    EXPECT_FALSE(p.is_running(*pid));

    p.fail_self_exe("gone");
    EXPECT_EQ(p.self_exe().error(), "gone");
}

}  // namespace
