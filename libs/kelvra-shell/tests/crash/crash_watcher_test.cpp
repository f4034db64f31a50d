// The crash watcher with a real owner process (tests/crash/crash_owner.cpp): the owner starts its watchers,
// which are the same program in watcher mode, and then ends in the way each case names.
#include "kelvra/crash/watcher.hpp"

#include "support/waits.hpp"
#include "temp_folder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelvra::testing::read_bytes;
using kelvra::testing::TempFolder;
using kelvra::testing::write_bytes;
using namespace std::chrono_literals;

// How long any step may take. Starting a program, above all a sanitized one on a machine that is busy with other
// work, can take many seconds; a step that is not done after this long will not be done.
constexpr std::chrono::milliseconds kPatience = 120s;

// What a watcher's entry says of the sharing library's own exit, and of an ending whose status it could not read.
constexpr const char* kLibraryExit =
    "a fatal error in the sharing library's runtime ends the process like this (see stderr.log)";
constexpr const char* kUnknownEnding =
    "the process ended without its own exit, which a kill, the out-of-memory killer or a fatal error in a library "
    "can cause (see stderr.log)";

// `text` as a regular expression that matches it alone.
std::string literally(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The text of a /proc file; what could be read when its process ends meanwhile.
std::string read_text(const fs::path& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// The state letter of a process's /proc/<pid>/stat ('T' when it is stopped); 0 when it cannot be read.
char process_state(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '\0' : stat[name_end + 2];
}

bool process_ended(pid_t pid, std::chrono::milliseconds timeout) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    close(fd);
    return ready > 0;
}

template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The watchers of `owner` that wait on their stop signal already. Processes come and go during the scan.
std::vector<pid_t> waiting_watchers(pid_t owner) {
    std::vector<pid_t> found;
    const std::string wanted = "--watch-owner=" + std::to_string(owner);
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string name = proc->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_text(proc->path() / "cmdline").find(wanted) == std::string::npos) continue;
        std::error_code fd_ec;
        for (fs::directory_iterator fd(proc->path() / "fdinfo", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
            if (read_text(fd->path()).find("inotify wd:") != std::string::npos) {
                found.push_back(std::stoi(name));
                break;
            }
        }
    }
    return found;
}

class CrashWatcher : public ::testing::Test {
protected:
    // A case that failed half-way leaves no process behind to count as another instance in the next.
    void TearDown() override {
        for (const pid_t pid : watchers_) kill(pid, SIGKILL);
        if (owner_ != 0 && !reaped_ && kill(owner_, SIGKILL) == 0) waitpid(owner_, nullptr, 0);
        if (commands_ >= 0) close(commands_);
    }

    void SetUp() override {
        // A watcher counts every process of its executable's file name as another instance of its program, so
        // each case runs a copy under a name of its own: runs of this test elsewhere on the machine (another
        // build, another checkout) are no instances of it.
        owner_program_ = dir_ / ("kelvra_crash_owner-" + dir_.path().filename().string());
        std::error_code ec;
        fs::create_hard_link(KELVRA_CRASH_OWNER, owner_program_, ec);
        if (ec) fs::copy_file(KELVRA_CRASH_OWNER, owner_program_);
        fs::create_directories(dir_ / "runtime");
        setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
        setenv("CRASH_OWNER_STARTS", (dir_ / "starts.txt").c_str(), 1);
    }

    // Starts the owner with `watchers` watchers and waits until every one of them waits.
    void start_owner(int watchers) {
        int in[2];
        int out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string folder = dir_.path().string();
        const std::string count = std::to_string(watchers);
        const std::string program = owner_program_.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()),
                        const_cast<char*>(count.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&owner_, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        commands_ = in[1];
        reaped_ = false;
        const auto said = dayglass::testing::read_line(out[0], "the owner's word that its watchers started", kPatience);
        close(out[0]);
        ASSERT_TRUE(said.ok()) << said.error();
        EXPECT_EQ(*said, "watching");
        ASSERT_TRUE(wait_until([&] { return waiting_watchers(owner_).size() == static_cast<std::size_t>(watchers); }));
        watchers_ = waiting_watchers(owner_);
    }

    void tell_owner(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(write(commands_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Ends the owner as `ending` says: "kill" is a SIGKILL from outside, anything else a command to it.
    void end_owner(const std::string& ending) {
        if (ending == "kill") {
            ASSERT_EQ(kill(owner_, SIGKILL), 0);
        } else {
            tell_owner(ending);
        }
    }

    // Ends the owner as `ending` says and reaps it, as its parent, before its watchers look at it: they are
    // stopped meanwhile, so that none of them can read its status first.
    void end_owner_reaped_first(const std::string& ending) {
        for (const pid_t watcher : watchers_) ASSERT_EQ(kill(watcher, SIGSTOP), 0);
        for (const pid_t watcher : watchers_) {
            ASSERT_TRUE(wait_until([&] { return process_state(watcher) == 'T'; })) << "watcher " << watcher << " stops";
        }
        end_owner(ending);
        ASSERT_TRUE(process_ended(owner_, kPatience)) << "the owner did not end";
        ASSERT_EQ(waitpid(owner_, nullptr, 0), owner_);
        reaped_ = true;
        for (const pid_t watcher : watchers_) ASSERT_EQ(kill(watcher, SIGCONT), 0);
    }

    // Waits for the owner and its watchers to end, then reaps the owner: until then its status can be read.
    void finish() {
        EXPECT_TRUE(process_ended(owner_, kPatience)) << "the owner did not end";
        for (const pid_t watcher : watchers_) EXPECT_TRUE(process_ended(watcher, kPatience)) << "watcher " << watcher;
        watchers_.clear();
        if (!reaped_ && kill(owner_, SIGKILL) == 0) waitpid(owner_, nullptr, 0);
        reaped_ = true;
        close(commands_);
        commands_ = -1;
    }

    std::string crash_log() const { return read_bytes(dir_ / "crash.log"); }
    std::string starts() const { return read_bytes(dir_ / "starts.txt"); }

    TempFolder dir_;
    fs::path owner_program_;
    pid_t owner_ = 0;
    bool reaped_ = false;
    int commands_ = -1;
    std::vector<pid_t> watchers_;
};

// Every ending the application means is recorded on its way: its Exit, an exit() with an ordinary code, the
// watchdog's end, and the end of a termination request whose event loop is stuck.
TEST_F(CrashWatcher, OrdinaryEndingsLeaveNothing) {
    for (const char* ending : {"exit 0", "exit 1", "end 0", "end 2", "terminate", "stall"}) {
        SCOPED_TRACE(ending);
        start_owner(1);
        tell_owner(ending);
        finish();
        EXPECT_EQ(crash_log(), "");
        EXPECT_EQ(starts(), "");
    }
    EXPECT_NE(read_bytes(dir_ / "app.log").find("did not begin its exit within 3 s"), std::string::npos)
        << "the stalled termination's ending: " << read_bytes(dir_ / "app.log");
}

TEST_F(CrashWatcher, CrashIsLoggedAndRestarted) {
    // "_exit <code>": the sharing library's own fatal exit, which runs none of the application's code. An
    // ending the application did not record is a crash, whatever its status: a termination signal it never
    // handled ("signal 15" with the default action) and a raw exit with an ordinary code alike. The entry
    // blames the sharing library for its exit code 2 only and otherwise names the signal or the code.
    struct Case {
        const char* ending;
        const char* code;
        const char* text;
    };
    for (const Case& c :
         {Case{"signal 11", "0x8B", "the process died of SIGSEGV (see stderr.log)"},
          Case{"exit 2", "0x2", kLibraryExit}, Case{"_exit 2", "0x2", kLibraryExit},
          Case{"_exit 1", "0x1", "the process exited with code 1 without its own exit (see stderr.log)"},
          Case{"signal 15", "0x8F", "the process died of SIGTERM (see stderr.log)"}}) {
        SCOPED_TRACE(c.ending);
        std::filesystem::remove(dir_ / "crash.log");
        std::filesystem::remove(dir_ / "starts.txt");
        start_owner(1);
        end_owner(c.ending);
        finish();
        const std::regex entry(
            "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\dZ \\(\\d+\\) v0\\.3\\.1 " +
            literally("unexpected exit (code " + std::string(c.code) + ") of pid " + std::to_string(owner_) +
                      ", seen by the watcher: " + c.text + "\nrestarting hidden\n---\n"));
        EXPECT_TRUE(std::regex_match(crash_log(), entry)) << crash_log();
        ASSERT_TRUE(wait_until([&] { return !starts().empty(); }));
        EXPECT_EQ(starts(), "--autostart --restarted --relaunch-after=" + std::to_string(owner_) + "\n");
    }
}

// One ending, one verdict: whether the owner's parent reaped it before its watcher looked (its status gone,
// as under a session manager or a shell) or only after (its status still there to read) changes the code in
// the entry and what its text can say at most.
TEST_F(CrashWatcher, OneVerdictWhoeverReapsTheOwner) {
    struct Case {
        const char* ending;
        bool crash;
        const char* code;  // in the entry when the status could still be read
        const char* text;  // the same
    };
    for (const Case& c :
         {Case{"exit 0", false, "", ""}, Case{"_exit 2", true, "0x2", kLibraryExit},
          Case{"signal 11", true, "0x8B", "the process died of SIGSEGV (see stderr.log)"},
          Case{"kill", true, "0x89", "the process was killed with SIGKILL, for example by the user or the "
                                     "out-of-memory killer"}}) {
        for (const bool reaped_first : {true, false}) {
            SCOPED_TRACE(std::string(c.ending) + (reaped_first ? ", reaped before the watcher looks" : ", reaped after"));
            std::filesystem::remove(dir_ / "crash.log");
            std::filesystem::remove(dir_ / "starts.txt");
            start_owner(1);
            if (reaped_first) {
                end_owner_reaped_first(c.ending);
            } else {
                end_owner(c.ending);
            }
            finish();
            if (!c.crash) {
                EXPECT_EQ(crash_log(), "");
                EXPECT_EQ(starts(), "");
                continue;
            }
            // A signal that the owner recorded itself is named either way; otherwise the status is unknown once
            // the owner is reaped.
            const bool unknown = reaped_first && !std::string(c.ending).starts_with("signal");
            const std::string code = unknown ? "?" : c.code;
            const std::string text = unknown ? kUnknownEnding : c.text;
            EXPECT_NE(crash_log().find("unexpected exit (code " + code + ") of pid " + std::to_string(owner_) +
                                       ", seen by the watcher: " + text + "\n"),
                      std::string::npos)
                << crash_log();
            ASSERT_TRUE(wait_until([&] { return !starts().empty(); }));
            EXPECT_EQ(starts(), "--autostart --restarted --relaunch-after=" + std::to_string(owner_) + "\n");
        }
    }
}

TEST_F(CrashWatcher, CrashLoopStartsNothing) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    write_bytes(dir_ / "restarts.json",
                "[" + std::to_string(now - 20) + ", " + std::to_string(now - 10) + ", " + std::to_string(now) + "]");
    start_owner(1);
    tell_owner("signal 6");
    finish();
    EXPECT_NE(crash_log().find(") of pid " + std::to_string(owner_)), std::string::npos) << crash_log();
    EXPECT_NE(crash_log().find("\ncrash loop: not restarting\n---\n"), std::string::npos) << crash_log();
    EXPECT_EQ(starts(), "");
}

TEST_F(CrashWatcher, StopSignalEndsEveryWatcherWithoutEntries) {
    start_owner(2);
    ASSERT_EQ(watchers_.size(), 2U);
    // The signal of the owner's executable, named by its stem, in the user's runtime folder.
    EXPECT_EQ(kelvra::watcher_stop_path(), dir_ / "runtime" / "KelvraWatcher-kelvra_shell_crash_watcher");
    write_bytes(dir_ / "runtime" / ("KelvraWatcher-" + owner_program_.filename().string()), "stop");
    for (const pid_t watcher : watchers_) EXPECT_TRUE(process_ended(watcher, kPatience)) << "watcher " << watcher;
    tell_owner("signal 11");
    finish();
    EXPECT_EQ(crash_log(), "");
    EXPECT_EQ(starts(), "");
}

TEST(CrashWatcherRules, CrashEndings) {
    // Recorded by the application on its way out: decided by the record.
    EXPECT_TRUE(kelvra::is_crash({.by_signal = true, .number = SIGSEGV, .recorded = true}));
    EXPECT_TRUE(kelvra::is_crash({.by_signal = true, .number = SIGABRT, .recorded = true}));
    EXPECT_TRUE(kelvra::is_crash({.by_signal = false, .number = 2, .recorded = true}));
    for (const int ordinary : {SIGTERM, SIGINT, SIGHUP}) {
        EXPECT_FALSE(kelvra::is_crash({.by_signal = true, .number = ordinary, .recorded = true})) << ordinary;
    }
    for (const int code : {0, 1, 3, 139}) {
        EXPECT_FALSE(kelvra::is_crash({.by_signal = false, .number = code, .recorded = true})) << code;
    }
    EXPECT_EQ((kelvra::WatchedExit{.by_signal = true, .number = SIGSEGV}.status()), 0x8BU);
    // The application's own ending never is a crash; one it did not record always is, whatever status was read.
    EXPECT_FALSE(kelvra::is_crash({.by_signal = false, .number = 2, .orderly = true, .recorded = true}));
    EXPECT_TRUE(kelvra::is_crash({.unknown = true}));
    for (const int signal_number : {SIGKILL, SIGTERM, SIGSEGV}) {
        EXPECT_TRUE(kelvra::is_crash({.by_signal = true, .number = signal_number})) << signal_number;
    }
    for (const int code : {0, 1, 2}) EXPECT_TRUE(kelvra::is_crash({.by_signal = false, .number = code})) << code;
    EXPECT_EQ(kelvra::WatchedExit{.unknown = true}.status(), std::nullopt);
}

TEST(CrashWatcherRules, ExecutableNamesCompareWithFullCaseMapping) {
    EXPECT_EQ(kelvra::lower_file_name("/opt/x/DAYGLASS"), "dayglass");
    EXPECT_EQ(kelvra::lower_file_name("/opt/x/İX"), "i\xCC\x87x");  // İ lower-cases to two code points
    EXPECT_EQ(kelvra::lower_file_name("/opt/x/ΣΑΣ"), "σας");  // the final sigma by its context
    EXPECT_EQ(kelvra::watch_dir_arg({"a", "--watch-dir=/d/1", "--watch-dir=/d/2"}), "/d/1");
    EXPECT_EQ(kelvra::watch_dir_arg({"a", "--watch-owner=1"}), std::nullopt);
}

}  // namespace
