// Two applications on the shell under one user, with different product slugs: exactly one shares, the other
// names it; when the owner is killed the other takes over at once, without waiting for the dead process. The
// machine-wide lock is one path whatever each process's TMPDIR, and no other user's umask, FIFO or link there
// can take it away or hang an attempt. The machine's lock lives in a folder of the test's own.
#include "support/descendants.hpp"
#include "support/waits.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Declared so that probe can hand the test's own environment unchanged to the lock probe it
// spawns.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist yet opens as a failed stream and yields an empty string, so log
// checks simply read false until the log appears.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets a fresh tree under the system temporary folder, with config, data, tmp, runtime
// and machine folders; launch points the programs' XDG folders, TMPDIR and lock folder into it, so
// they touch nothing outside the tree.
class OwnerHandover : public ::testing::Test {
protected:
    OwnerHandover() {
        // As subreaper, this process inherits the programs' orphaned descendants, which is what
        // lets end_every_descendant in the destructor reach the crash watchers and replacements.
        if (!dayglass::testing::become_subreaper()) throw std::runtime_error("cannot become the subreaper");
        std::string pattern = (fs::temp_directory_path() / "kelvra-owner-XXXXXX").string();
        // mkdtemp rewrites the six X's in place, which is why the pattern is a mutable string
        // passed through data().
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        for (const char* folder : {"config", "data", "tmp", "runtime", "machine"}) fs::create_directories(root_ / folder);
        // The runtime folder is narrowed to owner-only access, as XDG_RUNTIME_DIR is expected to
        // be.
        fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    // Killing an owner has its crash watcher start a replacement, and each owner starts a watcher: they are
    // this process's orphans, ended with the programs.
    ~OwnerHandover() override {
        dayglass::testing::end_every_descendant();
        // Removal errors are ignored so the destructor can never throw.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Per-application folder built from the slug, e.g. "alpha" gives config/app.kelvra.alpha; its
    // consent.json and app.log are what launch and log_has use.
    fs::path data_dir(const std::string& slug) const { return root_ / "config" / ("app.kelvra." + slug); }
    // The record of the current owner; the tests search it for the owner's pid and expect it gone
    // after an orderly end.
    fs::path owner_file() const { return root_ / "data" / "Kelvra" / "sharing-owner.json"; }

    // Writes a consent record first, then spawns OWNER_PROGRAM with the slug and display name as
    // arguments and an environment built only from the test tree; tmp picks which subfolder
    // becomes TMPDIR. Returns -1 after recording a failure when spawning fails.
    pid_t launch(const std::string& slug, const std::string& name, const std::string& tmp = "tmp") {
        fs::create_directories(data_dir(slug));
        std::ofstream(data_dir(slug) / "consent.json") << R"({"version": 2, "acceptedAt": 1700000000})";
        std::vector<std::string> env = {
            "HOME=" + root_.string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
            "TMPDIR=" + (root_ / tmp).string(),
            "DAYGLASS_SHARING_LOCK_FOLDER=" + (root_ / "machine").string(),
            "PATH=/usr/bin:/bin",
        };
        // These pointers point into env's strings, so env must outlive posix_spawn; the trailing
        // nullptr ends the list.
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
        return pid;
    }

    // The message must follow a space and end its line, so a check matches whole logged messages
    // only.
    bool log_has(const std::string& slug, const std::string& message) const {
        return read_text(data_dir(slug) / "app.log").find(" " + message + "\n") != std::string::npos;
    }
    // Waits (in real time, at most `limit`) until the condition holds.
    template <class F>
    static bool wait_until(F condition, std::chrono::seconds limit) {
        // The condition is tried before any sleep, so one that already holds returns at once;
        // otherwise it is retried every 50 ms until the deadline passes.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // Reaps a program asked to end; a failure of the test when it has not ended within the limit.
    static void reap(pid_t pid, std::string_view what) {
        const auto ended = dayglass::testing::wait_for_exit(pid, what);
        EXPECT_TRUE(ended.ok()) << ended.error();
    }

    // Which application wins is not fixed, so both arrangements are accepted: one logs that it
    // owns, and the other names that one's display name.
    bool one_owner(const std::string& a, const std::string& a_name, const std::string& b, const std::string& b_name) const {
        const std::string owner_line = "sdk: this app now shares for the PC (owner)";
        return (log_has(a, owner_line) && log_has(b, "sdk: sharing is handled by " + a_name)) ||
               (log_has(b, owner_line) && log_has(a, "sdk: sharing is handled by " + b_name));
    }

    fs::path root_;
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
    // The winner is read back from the logs; everything after follows from it, e.g. alpha owning
    // makes beta the delegate and the next owner.
    const bool alpha_owns = log_has("alpha", owner_line);
    const std::string owner = alpha_owns ? "alpha" : "beta";
    const std::string delegate = alpha_owns ? "beta" : "alpha";
    const pid_t owner_pid = alpha_owns ? alpha : beta;
    EXPECT_FALSE(log_has(delegate, owner_line));
    // The record holds the owner's pid as "pid": followed by the number, so a record for pid 4242
    // must contain "pid": 4242.
    EXPECT_NE(read_text(owner_file()).find("\"pid\": " + std::to_string(owner_pid)), std::string::npos);

    // SIGKILL leaves the owner no chance to clean up, so the delegate must notice the takeover on
    // its own.
    ASSERT_EQ(::kill(owner_pid, SIGKILL), 0);
    reap(owner_pid, "the killed owner");
    // Timing starts only after the reap, so the 12 s bound measures the delegate's takeover and
    // nothing else.
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return log_has(delegate, owner_line); }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 12s);
    // Without this log line, the delegate took over without waiting on the dead process.
    EXPECT_FALSE(log_has(delegate, "sdk: waiting for the previous owner"));
    const pid_t new_owner = alpha_owns ? beta : alpha;
    EXPECT_NE(read_text(owner_file()).find("\"pid\": " + std::to_string(new_owner)), std::string::npos);

    // An orderly end of the owner removes its record.
    ASSERT_EQ(::kill(new_owner, SIGTERM), 0);
    reap(new_owner, "the new owner asked to end");
    EXPECT_FALSE(fs::exists(owner_file()));
    (void)owner;
}

// Each program gets its own TMPDIR; a lock kept under TMPDIR would then give two owners, so a
// single owner shows the lock path is independent of it.
TEST_F(OwnerHandover, ProcessesWithDifferentTemporaryFoldersShareOneMachineLock) {
    fs::create_directories(root_ / "tmp-alpha");
    fs::create_directories(root_ / "tmp-beta");
    launch("alpha", "Alpha App", "tmp-alpha");
    launch("beta", "Beta App", "tmp-beta");
    ASSERT_TRUE(wait_until([&] { return one_owner("alpha", "Alpha App", "beta", "Beta App"); }, 60s));
    const std::string owner_line = "sdk: this app now shares for the PC (owner)";
    EXPECT_FALSE(log_has("alpha", owner_line) && log_has("beta", owner_line));
    // The lock lies in the folder named by DAYGLASS_SHARING_LOCK_FOLDER, not in either TMPDIR.
    EXPECT_TRUE(fs::exists(root_ / "machine" / "kelvra-sharing-owner.lock"));
}

// The owner lock tried by a second user (nobody, through setpriv; CI runs as root).
class OwnerLockAcrossUsers : public ::testing::Test {
protected:
    // The uid and gid the probe runs under when it acts as the second user.
    static constexpr uid_t kOther = 65534;

    void SetUp() override {
        if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "needs root and setpriv to act as a second user";
        }
        std::string pattern = (fs::temp_directory_path() / "kelvra-lock-users-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        machine_ = pattern;
        // Like /tmp: every user may create files in it, nobody may replace another's.
        fs::permissions(machine_, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
        // One session folder per user; run-other belongs to the other user so that user's probe
        // can create its fallback lock there.
        for (const char* folder : {"run-root", "run-other"}) fs::create_directory(machine_ / folder);
        ASSERT_EQ(::chown((machine_ / "run-other").c_str(), kOther, kOther), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!machine_.empty()) fs::remove_all(machine_, ignored);
    }

    fs::path lock() const { return machine_ / "kelvra-sharing-owner.lock"; }
    fs::path session_lock(const char* who) const { return machine_ / who / "kelvra-sharing-owner.lock"; }

    // ended stays false and code -1 when the probe could not be started or waited for; code is
    // also -1 when the probe ended by a signal.
    struct Outcome {
        bool ended = false;
        int code = -1;
        std::string output;
    };
    // One election attempt of the probe, as root or as the other user; given up (and killed) after 60 s.
    Outcome probe(bool as_other, mode_t umask_value = 022) {
        std::vector<std::string> args;
        // As the other user the probe runs through setpriv with that uid and gid and no
        // supplementary groups; the probe's own arguments are the machine lock and the session
        // lock of whichever user runs it.
        if (as_other) {
            args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                    "--clear-groups"};
        }
        args.push_back(OWNER_LOCK_PROBE);
        args.push_back(lock().string());
        args.push_back(session_lock(as_other ? "run-other" : "run-root").string());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The umask is inherited at spawn and affects the whole process, so it is set only around
        // posix_spawn and restored at once.
        const mode_t previous = ::umask(umask_value);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        ::umask(previous);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        Outcome outcome;
        if (spawned != 0) {
            ::close(out[0]);
            ADD_FAILURE() << "cannot start " << argv[0];
            return outcome;
        }
        // Waits for exit before reading; the parent's copy of the write end is already closed, so
        // reading stops at end of file instead of waiting on that open end.
        const auto status = dayglass::testing::wait_for_exit(pid, "the lock probe");
        if (!status.ok()) {
            ::close(out[0]);
            ADD_FAILURE() << status.error();
            return outcome;
        }
        const auto output = dayglass::testing::read_to_end(out[0], "the lock probe's output");
        ::close(out[0]);
        outcome.ended = true;
        outcome.code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        outcome.output = dayglass::testing::read_or_why(output);
        return outcome;
    }

    fs::path machine_;
};

TEST_F(OwnerLockAcrossUsers, ACreatorsNarrowUmaskNeverLocksAnotherUserOut) {
    // Root creates the lock under umask 077, the narrowest case for the other user.
    const Outcome created = probe(false, 077);
    ASSERT_TRUE(created.ended);
    EXPECT_EQ(created.output, "owner\n");
    struct stat info {};
    ASSERT_EQ(::stat(lock().c_str(), &info), 0);
    // Under umask 077 a plain create would give at most 0600; 0644 is required so the other user
    // can still open it read-only.
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // The other user takes the same machine lock (read-only is enough), not its session's.
    const Outcome other = probe(true);
    ASSERT_TRUE(other.ended) << "the attempt never ended";
    EXPECT_EQ(other.output, "owner\n");
    // No session lock means the other user was served by the machine lock, not by the fallback.
    EXPECT_FALSE(fs::exists(session_lock("run-other")));
}

TEST_F(OwnerLockAcrossUsers, AFifoOrALinkPlantedAtTheLockPathNeitherHangsNorBlocksAnAttempt) {
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(lock().c_str(), 0644), 0); }},
        {"symbolic link", [&] { fs::create_symlink(machine_ / "target", lock()); }},
    };
    // Removing paths that do not exist is no error, so every case, the first included, starts
    // without a lock or session lock.
    for (const auto& c : cases) {
        fs::remove(lock());
        fs::remove(session_lock("run-other"));
        // The object is planted by root before the other user's attempt.
        c.plant();
        const Outcome other = probe(true);
        ASSERT_TRUE(other.ended) << c.name << ": the attempt never ended";
        EXPECT_EQ(other.code, 0) << c.name;
        // The probe reports the unusable machine path yet still exits 0 and ends as owner through
        // its session lock.
        EXPECT_NE(other.output.find("cannot use " + lock().string()), std::string::npos) << c.name << other.output;
        EXPECT_TRUE(other.output.ends_with("owner\n")) << c.name;
        EXPECT_TRUE(fs::exists(session_lock("run-other"))) << c.name;  // the fallback serves
        // No file at the link's target shows the attempt did not create one through the link.
        EXPECT_FALSE(fs::exists(machine_ / "target")) << c.name;
    }
}

}  // namespace
