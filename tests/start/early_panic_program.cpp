// A program on the shell whose every start panics before the shell is set up, as a start that fails while the
// application is built. Each start first appends its process id and arguments to the file named by
// EARLY_PANIC_STARTS.
#include "kelvra/crash.hpp"
#include "kelvra/early_start.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

int main() {
    const std::vector<std::string> args = kelvra::process_args();
    if (const char* starts = std::getenv("EARLY_PANIC_STARTS")) {
        std::ofstream out(starts, std::ios::app);
        out << getpid();
        for (std::size_t i = 1; i < args.size(); ++i) out << ' ' << args[i];
        out << '\n';
    }
    kelvra::ShellConfig config;
    config.slug = "earlypanic";
    config.display_name = "Early Panic";
    kelvra::StartContext context;
    context.backend = webshell::Backend::Headless;
    context.redirect_output = false;
    webshell::Builder builder = kelvra::early_start(config, std::move(context));
    kelvra::panic("failed before the setup");
}
