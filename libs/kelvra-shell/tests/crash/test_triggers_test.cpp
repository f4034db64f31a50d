/*
 * Checks the test-trigger switch: how the delay variable is parsed, and what arm_test_triggers
 * logs for each kind in a first or a restarted start. The Arming fixture sets the two environment
 * variables, arms against a ShellInFolder app and reads back its app.log. The Libfatal fixture
 * points standard error at a file and waits for the line that the firing trigger writes there.
 */
#include "kelvra/test_triggers.hpp"

#include "shell_in_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kelvra::testing::read_bytes;

// A delay is digits with at most one leading '+'. Anything else gives the 90 s default, including
// a number too large to hold and an unset variable.
TEST(TestTriggers, DelayIsWholeSecondsOrNinety) {
    EXPECT_EQ(kelvra::test_trigger_delay("5"), 5s);
    EXPECT_EQ(kelvra::test_trigger_delay("+5"), 5s);
    EXPECT_EQ(kelvra::test_trigger_delay("0"), 0s);
    for (const char* bad : {"", "+", "abc", "-5", "5s", "++5", "99999999999999999999"}) {
        EXPECT_EQ(kelvra::test_trigger_delay(bad), 90s) << bad;
    }
    EXPECT_EQ(kelvra::test_trigger_delay(nullptr), 90s);
}

class Arming : public ::testing::Test {
protected:
    // Unsets both variables so that later tests in the process arm nothing.
    ~Arming() override {
        unsetenv("KELVRA_TEST_PANIC");
        unsetenv("KELVRA_TEST_PANIC_AFTER");
    }
    // The app.log messages after arming `kind` with the arguments, without their time stamps.
    std::string arm(const char* kind, const std::vector<std::string>& args, const char* after = "3600") {
        // Removing the log first makes the returned text only what this call wrote.
        std::filesystem::remove(app_.dir() / "app.log");
        setenv("KELVRA_TEST_PANIC", kind, 1);
        setenv("KELVRA_TEST_PANIC_AFTER", after, 1);
        kelvra::arm_test_triggers(app_.handle(), args);
        std::string log = app_.log();
        const std::size_t space = log.find(' ');
        // Only the text up to the first space is cut, which is the stamp of a single logged line;
        // an empty log stays empty.
        return space == std::string::npos ? log : log.substr(space + 1);
    }

    kelvra::testing::ShellInFolder app_;
};

TEST_F(Arming, OneShotKindsArmOnlyInAFirstStart) {
    const std::vector<std::string> first{"dayglass", "--autostart"};
    const std::vector<std::string> restarted{"dayglass", "--autostart", "--restarted"};
    EXPECT_EQ(arm("once", first), "test trigger once armed, fires in 3600 s\n");
    EXPECT_EQ(arm("crash", first, "+7200"), "test trigger crash armed, fires in 7200 s\n");
    // The restarted arguments carry --restarted: 'once' refuses to arm there, while 'loop' arms in
    // either start.
    EXPECT_EQ(arm("once", restarted), "test trigger once: not armed in a restarted process\n");
    EXPECT_EQ(arm("loop", restarted), "test trigger loop armed, fires in 3600 s\n");
    EXPECT_EQ(arm("hang", first), "") << "the hang is armed at Ready";
    EXPECT_EQ(arm("other", first), "");
    EXPECT_EQ(arm("other", restarted), "test trigger other: not armed in a restarted process\n");
    EXPECT_EQ(arm("\xFF", first), "") << "a value that is not text counts as absent";
}

// "libfatal" writes its outcome to standard error, which is pointed at a file for the case.
class Libfatal : public Arming {
protected:
    std::string fire() {
        const std::filesystem::path err = app_.dir() / "stderr.log";
        const int saved = dup(STDERR_FILENO);
        const int file = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, STDERR_FILENO);
        close(file);
        (void)arm("libfatal", {"dayglass"}, "0");
        std::string text;
        // Polls every 10 ms until the file holds a whole line, giving up after 500 tries, about
        // five seconds.
        for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
            text = read_bytes(err);
        }
        dup2(saved, STDERR_FILENO);
        close(saved);
        return text;
    }
};

TEST_F(Libfatal, OutsideTheSharingOwnerOnlySaysTheLibraryIsNotLoaded) {
    EXPECT_EQ(fire(),
              "KELVRA_TEST_PANIC=libfatal: libcorvane.so is not loaded in this process (not the sharing owner)\n");
}

}  // namespace
