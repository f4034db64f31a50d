#include "webshell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "support/glib_loop.hpp"
#include "support/waits.hpp"

extern char** environ;

namespace webshell {
namespace {

using namespace std::chrono_literals;
using testing::GlibLoopThread;
using testing::Mailbox;

// Gives each test a folder of its own, so no test meets another test's socket or lock file.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp fills in the six X characters in place, so the pattern must be a writable
        // buffer, which data() on a non-const string gives.
        std::string pattern = (std::filesystem::temp_directory_path() / "webshell-si-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        ::chmod(path_.c_str(), 0755);
    }
    // remove_all also takes away the socket and lock files that claims left in the folder.
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Connects to a socket as any process would and sends raw bytes; answers what came back before the end.
std::string send_raw(const std::filesystem::path& socket_path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The whole path must fit in sun_path; temporary folder paths are short enough for that.
    std::strcpy(address.sun_path, socket_path.c_str());
    // EXPECT rather than ASSERT, because this function returns a value; a failed connect is
    // recorded and the steps below run on regardless.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the instance may close an oversized message early
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The write side was shut down above, which tells the instance the message is complete; this
    // then collects whatever the instance sends until it closes its end.
    const auto answer = dayglass::testing::read_to_end(fd, "the instance's answer and hang-up");
    ::close(fd);
    return dayglass::testing::read_or_why(answer);
}

// Members are built in the order folder, loop, mailbox and destroyed in reverse, so the loop
// thread has stopped before the folder is removed.
class SingleInstanceTest : public ::testing::Test {
protected:
    // handover_timeout bounds how long a later claim waits for the first to take its launch.
    SingleInstanceOptions options() const {
        return {.app_id = "app.kelvra.test", .folder = folder.path(), .context = loop.context(),
                .handover_timeout = 5s};
    }
    // The handler must run on the loop thread, because the options give the guard that thread's
    // context.
    base::Result<SingleInstance> claim_first() {
        return SingleInstance::claim(options(), {.args = {"--first"}, .cwd = "/"}, [this](LaunchInfo launch) {
            EXPECT_EQ(std::this_thread::get_id(), loop.thread_id());
            launches.post(std::move(launch));
        });
    }
    // A claim that hands over must never receive launches itself, so its handler fails the test if
    // it is ever called.
    base::Result<SingleInstance> claim_again(const LaunchInfo& launch) {
        return SingleInstance::claim(options(), launch, [](const LaunchInfo&) { ADD_FAILURE() << "second handler called"; });
    }

    TempFolder folder;
    GlibLoopThread loop;
    Mailbox<LaunchInfo> launches;
};

// The arguments cover a space, quotes with shell syntax, non-ASCII text and an empty string, all
// of which must arrive unchanged and in order.
TEST_F(SingleInstanceTest, SecondLaunchHandsArgumentsAndFolderToTheFirst) {
    auto first = claim_first();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(first->handed_over());
    // The socket is named after the app id with ".sock", inside the given folder.
    EXPECT_EQ(first->socket_path(), folder.path() / "app.kelvra.test.sock");

    const LaunchInfo second{.args = {"--autostart", "with space", "quote\"s; $(rm -rf /)", "Grüße ✓", ""},
                            .cwd = "/home/someone/Documents"};
    auto handed = claim_again(second);
    ASSERT_TRUE(handed.ok()) << handed.error();
    EXPECT_TRUE(handed->handed_over());

    // Waits up to the mailbox's default five seconds for the handler to post.
    auto got = launches.take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, second.args);
    EXPECT_EQ(got->cwd, second.cwd);

    // Bytes that are not UTF-8 still arrive, repaired.
    ASSERT_TRUE(claim_again({.args = {"bad\xff"}, .cwd = "/"}).ok());
    got = launches.take();
    ASSERT_TRUE(got);
    // 0xFF is never valid UTF-8; it arrives replaced by U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(got->args, std::vector<std::string>{"bad\xEF\xBF\xBD"});
}

TEST_F(SingleInstanceTest, SocketOfAnEndedInstanceIsTakenOver) {
    // A socket file nobody listens on, as a crashed instance leaves it.
    const auto path = folder.path() / "app.kelvra.test.sock";
    // Binding creates the socket file; closing it without ever listening leaves a file that
    // refuses every connection.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    ASSERT_TRUE(std::filesystem::exists(path));

    auto first = claim_first();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(first->handed_over());
    // This second claim reaches the new listener, showing that the first claim replaced the
    // leftover file rather than failing on it.
    ASSERT_TRUE(claim_again({.args = {"x"}, .cwd = "/tmp"}).ok());
    EXPECT_TRUE(launches.take());
}

// Leaving the block destroys the guard, which must free both the socket and the lock for the next
// claim.
TEST_F(SingleInstanceTest, EndingTheInstanceFreesTheGuard) {
    {
        auto first = claim_first();
        ASSERT_TRUE(first.ok()) << first.error();
    }
    // Running an empty job waits for the loop thread to take a turn, so that work the guard's end
    // left on the loop can run before the socket file is checked.
    loop.run([] {});  // the listener stops on the loop
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "app.kelvra.test.sock"));
    auto next = claim_first();
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_FALSE(next->handed_over());
}

TEST_F(SingleInstanceTest, MalformedMessagesAreDroppedWithoutAnswer) {
    auto first = claim_first();
    ASSERT_TRUE(first.ok()) << first.error();
    const auto path = first->socket_path();

    // In order: empty, not JSON, args not an array, a non-string element, cwd missing, an array at
    // the top, text after the object, and 70 KiB of spaces ahead of a valid object.
    const std::string cases[] = {
        "",
        "not json",
        R"({"args": "one", "cwd": "/"})",
        R"({"args": ["a", 1], "cwd": "/"})",
        R"({"args": []})",
        R"(["args", "cwd"])",
        R"({"args": [], "cwd": "/"} trailing)",
        std::string(std::size_t{70} * 1024, ' ') + R"({"args": [], "cwd": "/"})",  // over the size limit
    };
    for (const auto& message : cases) {
        // The message is cut to 40 characters so that a failure on the 70 KiB case stays readable.
        EXPECT_EQ(send_raw(path, message), "") << message.substr(0, 40);
    }
    // The instance still serves, and nothing of the above reached the handler.
    EXPECT_EQ(send_raw(path, R"({"args": ["ok"], "cwd": "/", "extra": 1})"), "ok\n");
    auto got = launches.take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, std::vector<std::string>{"ok"});
    // Only the valid message reached the handler; none of the malformed cases posted a launch.
    EXPECT_TRUE(launches.empty());
}

TEST_F(SingleInstanceTest, AnotherUserIsNotHeard) {
    // Switching to another user id with setuid needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto first = claim_first();
    ASSERT_TRUE(first.ok()) << first.error();
    const std::string path = first->socket_path().string();
    ::chmod(path.c_str(), 0666);  // let the other user reach it, so that only the peer check stands in the way

    const std::string message = R"({"args": ["intruder"], "cwd": "/"})";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // The address and message are built before forking, so the child does no allocation.
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the parent has other threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
        // The instance may already have hung up: a failed send is as good as an unheard one.
        [[maybe_unused]] const ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char answer[8];
        ::_exit(::read(fd, answer, sizeof(answer)) > 0 ? 1 : 0);  // 0: closed without an answer
    }
    const auto status = dayglass::testing::wait_for_exit(child, "the other user's client");
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(WIFEXITED(*status));
    // Exit 0 means the instance closed without answering, 1 that it answered, and 2 or 3 that the
    // child could not get as far as sending.
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    // After refusing the other user, the instance still takes launches from its own user.
    ASSERT_TRUE(claim_again({.args = {"mine"}, .cwd = "/"}).ok());
    auto got = launches.take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, std::vector<std::string>{"mine"});
}

// The lock file is named after the app id with ".lock".
TEST_F(SingleInstanceTest, ALockHolderThatNeverListensIsNotAnsweringNotAHang) {
    // Someone holds the lock but never listens.
    const auto lock_path = folder.path() / "app.kelvra.test.lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    // flock locks belong to an open file description, so the claim below, opening the file again,
    // conflicts with this lock even inside the same process.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    EXPECT_TRUE(SingleInstance::held(options()));

    auto opts = options();
    opts.handover_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    // An empty handler, since this claim is not expected to become the instance.
    auto result = SingleInstance::claim(opts, {.args = {}, .cwd = "/"}, {});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->outcome(), SingleInstance::Outcome::NotAnswering);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "app.kelvra.test.sock"));
    // Three seconds is a generous bound against the 300 ms timeout, enough to show the claim gives
    // up rather than hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ::close(lock);
    EXPECT_FALSE(SingleInstance::held(options()));
}

// The instance as another process (single_instance_standin.cpp), ended with the test.
class StandInInstance {
public:
    // The up pipe carries the child's standard output to from_, and the down pipe carries to_ into
    // its standard input. O_CLOEXEC keeps the child from inheriting the raw pipe ends, while the
    // dup2 copies on 0 and 1 stay open.
    StandInInstance(const std::filesystem::path& folder, std::chrono::milliseconds hold = 0ms, bool unlisten = false) {
        int up[2];
        int down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, down[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, up[1], STDOUT_FILENO);
        const std::string hold_ms = std::to_string(hold.count());
        const char* argv[] = {SINGLE_INSTANCE_STANDIN, folder.c_str(), "app.kelvra.test", hold_ms.c_str(),
                              unlisten ? "1" : "0", nullptr};
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(up[1]);
        ::close(down[0]);
        from_ = up[0];
        to_ = down[1];
        if (spawned != 0) throw std::runtime_error(std::string("cannot start the stand-in: ") + std::strerror(spawned));
    }
    // SIGKILL ends the child even when it is stopped or still holding the guard; waitpid then
    // reaps it.
    ~StandInInstance() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(from_);
        ::close(to_);
    }
    StandInInstance(const StandInInstance&) = delete;
    StandInInstance& operator=(const StandInInstance&) = delete;

    pid_t pid() const { return pid_; }
    // Its next line, or why none came.
    std::string line() { return dayglass::testing::read_or_why(dayglass::testing::read_line(from_, "the stand-in's next line")); }
    void stop_answering() { ASSERT_EQ(::write(to_, "stop\n", 5), 5); }
    // Waits for its end; the instant at which it ended, as it said.
    std::chrono::steady_clock::time_point ended() {
        const auto at = dayglass::testing::read_line(from_, "the instant at which the stand-in ended");
        const auto status = dayglass::testing::wait_for_exit(pid_, "the stand-in's end");
        EXPECT_TRUE(at.ok()) << at.error();
        EXPECT_TRUE(status.ok()) << status.error();
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at.ok() ? std::stoll(*at) : 0));
    }

private:
    pid_t pid_ = -1;
    int from_ = -1;
    int to_ = -1;
};

// Unlike the first fixture, claims here get no loop context.
class SingleInstanceHolderTest : public ::testing::Test {
protected:
    SingleInstanceOptions options(std::chrono::milliseconds timeout) const {
        return {.app_id = "app.kelvra.test", .folder = folder.path(), .context = nullptr, .handover_timeout = timeout};
    }
    TempFolder folder;
};

// A stopped instance (SIGSTOP) takes no launch and does not end: the launch gives up without becoming a second
// instance. The instance, once continued, runs on and takes later launches, but not the one that gave up.
TEST_F(SingleInstanceHolderTest, AStoppedInstanceIsNeitherJoinedNorTakenOver) {
    StandInInstance instance(folder.path());
    ASSERT_EQ(instance.line(), "ready");
    // A stopped process still holds the lock, and connections can still queue on its socket, but
    // nothing reads them.
    ASSERT_EQ(::kill(instance.pid(), SIGSTOP), 0);

    const auto started = std::chrono::steady_clock::now();
    auto launch = SingleInstance::claim(options(1s), {.args = {"while stopped"}, .cwd = "/"});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(launch.ok()) << launch.error();
    EXPECT_EQ(launch->outcome(), SingleInstance::Outcome::NotAnswering);
    // A launch that gave up has no socket path.
    EXPECT_EQ(launch->socket_path(), "");
    // The claim must wait out the whole one-second timeout before giving up.
    EXPECT_GE(took, 1s) << "it gave up before its time";
    std::cout << "a launch beside a stopped instance gave up after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_TRUE(SingleInstance::held(options(1s)));

    ASSERT_EQ(::kill(instance.pid(), SIGCONT), 0);
    // The long timeout leaves room for the continued process to catch up on its queue.
    auto later = SingleInstance::claim(options(15s), {.args = {"after continue"}, .cwd = "/"});
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_TRUE(later->handed_over());
    // The first launch the continued instance reports is this one, not the "while stopped" launch
    // that gave up.
    EXPECT_EQ(instance.line(), "after continue") << "the launch that gave up was acted on after all";
}

// An instance that is ending holds the guard until its process is gone, answering nothing: a launch that comes
// then waits for it (here for up to 6 s) and becomes the instance once it has gone, whether the ending
// instance's socket still takes connections or its listener is gone.
TEST_F(SingleInstanceHolderTest, ALaunchDuringTheInstancesExitStartsOnceItHasGone) {
    struct Case {
        const char* name;
        std::chrono::milliseconds hold;
        bool unlisten;
    };
    // With hold 2000 ms the ending instance's socket stays; with 6000 ms and unlisten its socket
    // file is removed.
    for (const Case& c : {Case{"stopped answering", 2000ms, false}, Case{"listener gone", 6000ms, true}}) {
        SCOPED_TRACE(c.name);
        StandInInstance instance(folder.path(), c.hold, c.unlisten);
        ASSERT_EQ(instance.line(), "ready");
        instance.stop_answering();
        ASSERT_EQ(instance.line(), "stopped");

        // Uses the library's default handover timeout, taken from a default-built options value.
        auto launch = SingleInstance::claim(options(SingleInstanceOptions{}.handover_timeout),
                                            {.args = {"during exit"}, .cwd = "/"});
        const auto claimed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(launch.ok()) << launch.error();
        EXPECT_EQ(launch->outcome(), SingleInstance::Outcome::Instance);
        const auto ended_at = instance.ended();
        EXPECT_GE(claimed_at, ended_at) << "it became the instance before the other had gone";
        std::cout << c.name << ": the launch was the instance "
                  << std::chrono::duration_cast<std::chrono::microseconds>(claimed_at - ended_at).count()
                  << " us after the ending instance had gone\n";
        EXPECT_EQ(launch->socket_path(), folder.path() / "app.kelvra.test.sock");
    }
}

TEST(SingleInstanceOptionsTest, UnusableIdentifiersAreRefused) {
    // Empty, ".", "..", one containing a slash, and 200 characters long; each must make claim
    // fail.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", std::string(200, 'x')}) {
        auto result = SingleInstance::claim({.app_id = id, .folder = "/tmp"}, {}, {});
        EXPECT_FALSE(result.ok()) << id;
    }
}

}  // namespace
}  // namespace webshell
