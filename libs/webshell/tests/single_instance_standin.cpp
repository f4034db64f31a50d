// A running instance for the single-instance tests, as a process of its own so that it can be stopped:
//
//   webshell_single_instance_standin <folder> <app id> <hold ms> <unlisten: 0 or 1>
//
// It claims the guard on a loop of its own and reports on standard output, one line each: "ready" once it is
// the instance, then the first argument of every launch it takes. When a line arrives on standard input it
// stops answering, as an application does at its Exit (with unlisten 1 it also removes its socket, as if its
// listener were gone), says "stopped", holds the guard for <hold ms> more, busy ending, and ends after saying
// when (the monotonic clock's nanoseconds).
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "webshell/single_instance.hpp"

namespace {

void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <folder> <app id> <hold ms> <unlisten>\n", argv[0]);
        return 2;
    }
    GMainContext* context = g_main_context_new();
    const webshell::SingleInstanceOptions options{.app_id = argv[2], .folder = argv[1], .context = context};
    auto guard = webshell::SingleInstance::claim(options, {.args = {"stand-in"}, .cwd = "/"},
                                                 [](webshell::LaunchInfo launch) {
                                                     say(launch.args.empty() ? "" : launch.args[0]);
                                                 });
    if (!guard || guard->outcome() != webshell::SingleInstance::Outcome::Instance) return 3;
    say("ready");

    GSource* command = g_unix_fd_source_new(STDIN_FILENO, G_IO_IN);
    g_source_set_callback(command, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(command, context);
    while (!g_source_is_destroyed(command)) g_main_context_iteration(context, TRUE);

    guard->stop_answering();
    if (std::atoi(argv[4]) != 0) std::filesystem::remove(guard->socket_path());
    say("stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    say(std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::_Exit(0);  // ends holding the guard: the process's end releases it
}
