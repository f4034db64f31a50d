// The process may end while threads still read the shell's process-wide values (the language table, values
// written once): whichever way it ends, they never see one destroyed.
#include "kelvra/crash.hpp"
#include "kelvra/i18n.hpp"
#include "webshell/app.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "support/waits.hpp"

namespace {

constexpr int kSawADestroyedValue = 3;

kelvra::AssetReader english() {
    return [](std::string_view path) -> std::optional<std::string> {
        if (path != "i18n/en.json") return std::nullopt;
        return std::string(R"({"shell.tray.quit": "Quit"})");
    };
}

// In a child process: a thread reads the values without pause while the main thread ends the process with
// `end`. The child's exit status is what the thread saw.
int end_while_a_thread_reads(const std::function<void()>& end) {
    const pid_t child = fork();
    if (child == 0) {
        kelvra::set_exit_trace_path("/var/empty/exit-trace.txt");
        kelvra::load_language(english(), "en");
        std::atomic<bool> reading{false};
        std::thread reader([&reading] {
            for (;;) {
                if (kelvra::exit_trace_path() != std::filesystem::path("/var/empty/exit-trace.txt") ||
                    kelvra::translate("shell.tray.quit") != "Quit") {
                    std::_Exit(kSawADestroyedValue);
                }
                reading = true;
            }
        });
        reader.detach();
        while (!reading) std::this_thread::yield();
        end();
    }
    const auto status = dayglass::testing::wait_for_exit(child, "the child that ends while a thread reads");
    EXPECT_TRUE(status.ok()) << status.error();
    return status.value_or(-1);
}

TEST(ProcessEnd, ThreadsThatStillReadTheShellsValuesNeverSeeThemDestroyed) {
    const std::map<std::string, std::function<void()>> endings{
        {"end_process", [] { webshell::end_process(0); }},
        {"std::exit", [] { std::exit(0); }},  // runs static destructors
    };
    for (const auto& [name, end] : endings) {
        for (int round = 0; round < 20; ++round) {
            const int status = end_while_a_thread_reads(end);
            ASSERT_TRUE(WIFEXITED(status)) << name << ": ended by signal " << WTERMSIG(status);
            ASSERT_EQ(WEXITSTATUS(status), 0) << name << ": the reading thread saw a destroyed value";
        }
    }
}

}  // namespace
