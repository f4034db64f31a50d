// Dayglass's entry point: the product's shell configuration, early start, the app's commands and hooks, the
// application context built on a thread of its own, and the event loop.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "context.hpp"
#include "dayglass-assets.hpp"
#include "dayglass/app.hpp"
#include "kelvra/crash.hpp"
#include "kelvra/early_start.hpp"
#include "kelvra/shell_config.hpp"
#include "services.hpp"

namespace dayglass {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

kelvra::ShellConfig shell_config() {
    kelvra::ShellConfig config;
    config.tray_items.push_back({kelvra::TrayItem::Check{.id = "pause", .label_key = "app.tray.pause", .checked = false}});
    config.window = {.window_width = 420.0, .window_height = 620.0, .min_width = 360.0, .min_height = 480.0,
                     .resizable = true};
    config.slug = "dayglass";
    config.display_name = "Dayglass";
    config.sdk_api_key = kelvra::service_config().sdk_api_key;
    set_shell_hooks(config);
    return config;
}

struct ContextJob {
    const webshell::AssetTable* assets;
    std::optional<webshell::AppConfig> context;
    bool panicked = false;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = build_generated_context(*job->assets);
    } catch (...) {
        job->panicked = true;
    }
    return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack and waits for it.
webshell::AppConfig context_on_own_thread() {
    ContextJob job{.assets = &dayglass_assets(), .context = std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        kelvra::panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_setname_np(thread, "dayglass-ctx");
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context) {
        std::fputs("the generated application context panicked while it was being created\n", stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

[[noreturn]] void app_main() {
    kelvra::publish_service_config(build_service_config());
    kelvra::ShellConfig config = shell_config();
    webshell::Builder builder = kelvra::early_start(config);
    builder.commands(app_invoke_handler);
    webshell::AppConfig context = context_on_own_thread();
    builder.setup(app_setup);
    auto app = builder.build(std::move(context));
    if (!app) kelvra::panic("error while building Dayglass: " + app.error());
    // The tracker and the shell's workers run until the process ends and reach the application's state and
    // the shell's process-wide values, so the process ends here, after Exit saved today's record, without
    // tearing anything down under them.
    webshell::end_process(app->run(on_run_event));
}

}  // namespace
}  // namespace dayglass

// The process's exit(), in place of the C library's for every caller (the program is linked with its symbols
// exported, so the libraries' calls come here too): the exit watch reports first, before the exit handlers
// destroy static objects, the graphics libraries' included, that the event loop's thread may still be using.
extern "C" void exit(int status) noexcept {
    kelvra::report_exit_first(status);
    using Exit = void (*)(int);
    if (const auto libc_exit = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "exit"))) libc_exit(status);
    _exit(status);
}

int main() { dayglass::app_main(); }
