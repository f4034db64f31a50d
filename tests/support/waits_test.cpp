// The tests' bounded waits: a pipe or a child that never delivers gives a failure naming what did not come,
// within the limit, instead of blocking.
#include "support/waits.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace {

using namespace std::chrono_literals;
using dayglass::testing::read_line;
using dayglass::testing::read_line_starting;
using dayglass::testing::read_to_end;
using dayglass::testing::wait_for_exit;
using dayglass::testing::wait_ready;

// Runs `wait` on a thread of its own and gives what it returned. When it blocks past `bound`, `unblock` ends
// what it waits on, so that the test fails instead of hanging.
std::string returned(const std::function<std::string()>& wait, const std::function<void()>& unblock,
                     std::chrono::seconds bound = 20s) {
    // std::launch::async puts the wait on its own thread, so this thread can time it; get below
    // still needs the wait to return, which is why unblock runs first.
    auto result = std::async(std::launch::async, wait);
    if (result.wait_for(bound) == std::future_status::ready) return result.get();
    // After unblock the wait returns with whatever it then gives; the failure is recorded, yet
    // that text still goes back for the caller to compare.
    unblock();
    ADD_FAILURE() << "the wait went on past its limit";
    return result.get();
}

// A pipe whose write end the test holds: what is written, and whether the end is ever closed, is the test's.
class Pipe : public ::testing::Test {
protected:
    // A failed pipe stops the test here, with both ends left at -1.
    void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
    void TearDown() override {
        // Goes through close_writer, so a writer a test already closed is not closed again.
        close_writer();
        ::close(fds_[0]);
    }
    int reader() const { return fds_[0]; }
    void write(const std::string& text) const {
        ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_writer() {
        // The -1 check makes the call safe to repeat; a test, an unblock lambda and TearDown may
        // each call it.
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    // -1 marks an end that is closed or was never opened.
    int fds_[2] = {-1, -1};
};

TEST_F(Pipe, ALineIsReadUpToItsEndAndTheRestStaysForTheNextRead) {
    write("7\nready\n");
    EXPECT_EQ(read_line(reader(), "the display number").value_or("failed"), "7");
    EXPECT_EQ(read_line(reader(), "the ready line").value_or("failed"), "ready");
}

TEST_F(Pipe, LinesBeforeTheOneWantedAreSkipped) {
    write("loading\nround trip: 1\nexit 0\n");
    EXPECT_EQ(read_line_starting(reader(), "round trip: ", "the round trip").value_or("failed"), "round trip: 1");
    EXPECT_EQ(read_line(reader(), "the exit line").value_or("failed"), "exit 0");
}

TEST_F(Pipe, APipeThatNeverDeliversFailsWithinTheLimit) {
    // Without a "\n" no line can complete, so the read must time out and quote this text as what
    // came before.
    write("(EE) no line feed yet");
    // Only if read_line overruns its own 200 ms does closing the writer end its read.
    const std::string line = returned([&] {
        const auto read = read_line(reader(), "Xvfb's display number", 200ms);
        return read.ok() ? "read: " + *read : read.error();
    }, [&] { close_writer(); });
    EXPECT_EQ(line, "Xvfb's display number did not come within 200 ms; what came before:\n(EE) no line feed yet");
}

TEST_F(Pipe, OutputThatEndsBeforeTheLineSaysSo) {
    write("no line feed");
    // Closing first makes the reader hit end of output, so the error says the output ended instead
    // of naming a limit.
    close_writer();
    const auto read = read_line(reader(), "the ready line");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "the ready line did not come: the output ended; what came before:\nno line feed");
}

TEST_F(Pipe, TheWholeOutputIsReadToItsEndWithinTheLimit) {
    // The writer stays open, so read_to_end can only time out, quoting the partial text.
    write("first\nsecond");
    const std::string open = returned([&] {
        const auto read = read_to_end(reader(), "the instance's answer and hang-up", 200ms);
        return read.ok() ? "read: " + *read : read.error();
    }, [&] { close_writer(); });
    EXPECT_EQ(open, "the instance's answer and hang-up did not come within 200 ms; what came before:\nfirst\nsecond");
    // The next read gets only "\nthird", so text given in a failed wait is not delivered again.
    write("\nthird");
    close_writer();
    EXPECT_EQ(read_to_end(reader(), "the rest").value_or("failed"), "\nthird");
}

TEST(ChildExit, AChildThatEndsGivesItsStatus) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child at once with status 3, without running exit handlers inherited through
    // fork.
    if (child == 0) ::_exit(3);
    const auto status = wait_for_exit(child, "the child");
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(ChildExit, AChildThatNeverEndsIsKilledAndReapedAtTheLimit) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // pause returns only on a signal, so this child ends only when it is killed.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // The SIGKILL fallback runs only if wait_for_exit itself overran.
    const std::string waited = returned([&] {
        const auto status = wait_for_exit(child, "the sleeping child", 200ms);
        return status.ok() ? "ended: " + std::to_string(*status) : status.error();
    }, [&] { ::kill(child, SIGKILL); });
    EXPECT_EQ(waited, "the sleeping child did not end within 200 ms (killed)");
    // -1 here means no such child is left, so wait_for_exit already reaped it; WNOHANG keeps the
    // check from blocking.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the child was not reaped";
    // Signal 0 only tests whether the process exists.
    EXPECT_EQ(::kill(child, 0), -1) << "the child still runs";
}

TEST(Future, OneNeverSetFailsWithinTheLimit) {
    // Nothing sets this promise unless the fallback fires, so wait_ready must time out.
    std::promise<void> never;
    const std::shared_future<void> event = never.get_future().share();
    const std::string waited = returned([&] {
        const auto ready = wait_ready(event, "the Ready event", 200ms);
        return ready ? "ready" : std::string(ready.message());
    }, [&] { never.set_value(); });
    EXPECT_EQ(waited, "the Ready event did not come within 200 ms");

    // A value set before the wait makes the future ready at once.
    std::promise<int> set;
    set.set_value(1);
    EXPECT_TRUE(wait_ready(set.get_future(), "the value"));
}

}  // namespace
