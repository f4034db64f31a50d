// The X server ends under a running application (a logout where the server goes first): the application ends
// through its Exit run event and with exit code 0, not with the toolkit's immediate exit code 1.
#include "webshell/app.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A private X server of its own, so that the test can end it: its display number and process.
struct Server {
    pid_t pid = -1;
    std::string display;
};

Server start_server() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    return Server{pid, ":" + number};
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

TEST(DisplayLoss, TheApplicationEndsThroughItsExitWithCodeZero) {
    const Server server = start_server();
    ASSERT_GT(server.pid, 0);
    ASSERT_NE(server.display, ":") << "Xvfb did not start";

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
    EXPECT_EQ(read_line(events[0]), "ready");

    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);

    EXPECT_EQ(read_line(events[0]), "exit 0");
    int status = 0;
    waitpid(child, &status, 0);
    close(events[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
