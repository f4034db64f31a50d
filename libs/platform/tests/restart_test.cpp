/*
 * Tests crash-restart registration. Inside a death-test child, a fatal signal must first run the
 * fatal-signal observers and then start the registered command with its arguments. A relative,
 * empty or unregistered command must start nothing. The observer appends the signal number to a
 * file in a per-process temporary folder, and the parent reads that file back once the child has
 * died.
 */
#include "platform/restart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing or unreadable file reads as an empty string, which the polling loop in the first test
// treats as "not yet written".
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the observer of the child writes; set before the child is forked.
char observed_path[512];

// Sticks to open, write and close on a fixed array, with no allocation. It appends rather than
// truncates, so a second call would leave two lines.
void observe(int signal_number) {
    const int fd = open(observed_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Two decimal digits and a newline: SIGSEGV (11) gives "11\n" and SIGABRT (6) gives "06\n".
    // Only numbers below 100 come out as written.
    const char digits[3] = {static_cast<char>('0' + signal_number / 10), static_cast<char>('0' + signal_number % 10),
                            '\n'};
    [[maybe_unused]] const ssize_t n = write(fd, digits, sizeof digits);
    close(fd);
}

class Restart : public ::testing::Test {
protected:
    // The folder is named by process id, and observed_path is filled here, before EXPECT_EXIT
    // forks, so the child inherits the path in its copy of the global.
    Restart() : dir_(fs::temp_directory_path() / ("restart-test-" + std::to_string(getpid()))) {
        fs::create_directories(dir_);
        std::snprintf(observed_path, sizeof observed_path, "%s", (dir_ / "observed").c_str());
    }
    ~Restart() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The block runs in the death-test child. The signal is raised on a second thread, so the restart
// must work when the crash is not on the main thread. With sh -c, $0 is "--autostart", $1 is
// "--restarted" and $2 is the file path.
TEST_F(Restart, FatalSignalStartsTheRegisteredCommandAndKeepsItsEnding) {
    const fs::path started = dir_ / "started";
    EXPECT_EXIT(
        {
            platform::add_fatal_signal_observer(&observe);
            (void)platform::linux_restart_registration()->register_command(
                {"/bin/sh", "-c", "echo \"$0 $1\" > \"$2\"", "--autostart", "--restarted", started.string()});
            std::thread([] { raise(SIGSEGV); }).join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // The command is started but not awaited by the dying child, so this polls up to 1000 × 10 ms
    // (about 10 s) for its output.
    for (int i = 0; i < 1000 && read_text(started).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_text(started), "--autostart --restarted\n");
    // The observer ran once, for SIGSEGV, before the process ended.
    EXPECT_EQ(read_text(dir_ / "observed"), "11\n");
}

TEST_F(Restart, UnregisteredOrRelativeCommandsStartNothing) {
    // A program given without an absolute path, and an empty argument list, are both refused at
    // registration.
    EXPECT_FALSE(platform::linux_restart_registration()->register_command({"sh", "-c", "true"}));
    EXPECT_FALSE(platform::linux_restart_registration()->register_command({}));
    EXPECT_EXIT(
        {
            platform::add_fatal_signal_observer(&observe);
            (void)platform::linux_restart_registration()->register_command(
                {"/bin/sh", "-c", "echo started > \"$0\"", (dir_ / "started").string()});
            platform::linux_restart_registration()->unregister();
            abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // The observer still runs for SIGABRT after unregister; only the restart is withdrawn.
    EXPECT_EQ(read_text(dir_ / "observed"), "06\n");
    // The observer runs before any start would happen; the start itself cannot be awaited as an absence.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(dir_ / "started"));
}

}  // namespace
