// The X server ends under a running application (a logout where the server goes first): the application ends
// through its Exit run event and with exit code 0, not with the toolkit's immediate exit code 1.
#include "webshell/app.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/waits.hpp"

namespace {

using dayglass::testing::read_or_why;
using dayglass::testing::read_line;
using dayglass::testing::wait_for_exit;

// A private X server of its own, so that the test can end it: its display number and process.
struct Server {
    pid_t pid = -1;
    std::string display;
};

base::Result<Server> start_server() {
    int fds[2];
    if (pipe(fds) != 0) return base::Error{"no pipe for Xvfb's display number"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    const auto number = read_line(fds[0], "Xvfb's display number");
    close(fds[0]);
    if (!number) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return base::Error{number.error()};
    }
    return Server{pid, ":" + *number};
}

TEST(DisplayLoss, TheApplicationEndsThroughItsExitWithCodeZero) {
    const auto started = start_server();
    ASSERT_TRUE(started.ok()) << started.error();
    const Server& server = *started;

    int events[2];
    ASSERT_EQ(pipe(events), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(events[0]);
        setenv("DISPLAY", server.display.c_str(), 1);
        webshell::Builder builder;
        auto app = builder.build(webshell::AppConfig{});
        if (!app) _exit(10);
        const int out = events[1];
        const int code = app->run([out](const webshell::AppHandle&, const webshell::RunEvent& event) {
            const std::string line = event.kind == webshell::RunEvent::Kind::Ready
                                         ? "ready\n"
                                         : "exit " + std::to_string(event.exit_code) + "\n";
            (void)!write(out, line.data(), line.size());
        });
        webshell::end_process(20 + code);  // run() does not return when the display is lost
    }
    close(events[1]);
    EXPECT_EQ(read_or_why(read_line(events[0], "the application's ready line")), "ready");

    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);

    EXPECT_EQ(read_or_why(read_line(events[0], "the application's exit line")), "exit 0");
    const auto status = wait_for_exit(child, "the application");
    close(events[0]);
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
