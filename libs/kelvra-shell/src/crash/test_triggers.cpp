/*
 * Test-only fault injection driven by KELVRA_TEST_PANIC. After the delay from
 * KELVRA_TEST_PANIC_AFTER, a detached thread exits, raises SIGSEGV, calls the library's fatal
 * entry, or panics with the kind in its message. "hang" instead blocks the main thread through
 * arm_test_hang. Nothing is armed in a restarted process except "loop", which fires again in every
 * restarted instance.
 */
#include "kelvra/test_triggers.hpp"

#include "kelvra/crash.hpp"
#include "kelvra/early_start.hpp"
#include "kelvra/log.hpp"
#include "kelvra/sdk/native.hpp"
#include "kelvra/thread_name.hpp"
#include "utf8.hpp"

#include "webshell/app.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

namespace kelvra {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kDefaultDelay{90};
constexpr std::string_view kLibfatalPrefix = "KELVRA_TEST_PANIC=libfatal: ";

// An environment value that is valid text; none otherwise.
std::optional<std::string> text_env(const char* name) {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 counts as unset.
    if (value == nullptr || !detail::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

void write_stderr(std::string_view text) {
    // Writes the rest after a partial write; an error or a zero write gives up without retrying.
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Each outcome reported here is one where the call came back; a fatal call that works ends the
// process inside it.
void fire_library_fatal() {
    switch (sdk::call_library_fatal_for_tests()) {
        case sdk::LibraryFatalOutcome::not_loaded:
            write_stderr(std::string(kLibfatalPrefix) + std::string(sdk::library_file_name) +
                         " is not loaded in this process (not the sharing owner)\n");
            return;
        case sdk::LibraryFatalOutcome::no_entry_point:
            write_stderr(std::string(kLibfatalPrefix) + std::string(sdk::library_file_name) +
                         " has no fatal entry point\n");
            return;
        case sdk::LibraryFatalOutcome::returned:
            write_stderr(std::string(kLibfatalPrefix) + "the library's fatal call returned\n");
            return;
    }
}

void fire_test_trigger(const std::string& kind, std::chrono::seconds delay) {
    set_thread_name("kelvra-test-trigger");
    std::this_thread::sleep_for(delay);
    // Goes through the process's exit path, so the exit handlers see code 2.
    if (kind == "exit") std::exit(2);
    if (kind == "crash") {
        // The end of an access violation: nothing of the application's own runs on the way out.
        ::raise(SIGSEGV);
        // Reached only if SIGSEGV is caught or ignored.
        return;
    }
    if (kind == "libfatal") {
        fire_library_fatal();
        return;
    }
    // "1", "once" and "loop" end up here; "once" panics with "KELVRA_TEST_PANIC=once: test panic".
    panic("KELVRA_TEST_PANIC=" + kind + ": test panic");
}

bool is_one_shot(std::string_view kind) {
    return kind == "1" || kind == "once" || kind == "exit" || kind == "crash" || kind == "libfatal";
}

// "Blocks for good": the main thread sleeps an hour at a time, for ever.
[[noreturn]] void block_main_thread() {
    // The main thread never takes another job, so the watchdog's probe goes unanswered.
    for (;;) std::this_thread::sleep_for(3600s);
}

}  // namespace

std::chrono::seconds test_trigger_delay(const char* value) {
    if (value == nullptr) return kDefaultDelay;
    std::string_view text(value);
    // "+30" and "30" give 30 s. An empty value, a sign alone, "30s", or a value beyond a
    // thousandth of the largest seconds count gives the default.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t secs = 0;
    const auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (text.empty() || err != std::errc{} || ptr != text.data() + text.size()) return kDefaultDelay;
    if (secs > static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 1000)) return kDefaultDelay;
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

void arm_test_triggers(const webshell::AppHandle& app, const std::vector<std::string>& args) {
    const std::optional<std::string> kind = text_env("KELVRA_TEST_PANIC");
    // "hang" is armed separately by arm_test_hang.
    if (!kind || *kind == "hang") return;
    const std::chrono::seconds delay = test_trigger_delay(std::getenv("KELVRA_TEST_PANIC_AFTER"));
    if (*kind != "loop" && started_restarted(args)) {
        app_log(app, "test trigger " + *kind + ": not armed in a restarted process");
        return;
    }
    // Unknown kinds are ignored without a log line.
    if (*kind != "loop" && !is_one_shot(*kind)) return;
    try {
        // A thread that cannot be started is swallowed, yet the armed line is still logged.
        std::thread([kind = *kind, delay] { fire_test_trigger(kind, delay); }).detach();
    } catch (const std::system_error&) {
    }
    app_log(app, "test trigger " + *kind + " armed, fires in " + std::to_string(delay.count()) + " s");
}

void arm_test_hang(const webshell::AppHandle& app) {
    const std::optional<std::string> kind = text_env("KELVRA_TEST_PANIC");
    // Reads the process's own arguments, since no argument list is passed in.
    if (!kind || *kind != "hang" || started_restarted(process_args())) return;
    const std::chrono::seconds delay = test_trigger_delay(std::getenv("KELVRA_TEST_PANIC_AFTER"));
    app_log(app, "test trigger hang armed, blocks the main thread in " + std::to_string(delay.count()) + " s");
    try {
        // The result of posting the blocking job is ignored; if the loop takes no jobs, nothing
        // blocks.
        std::thread([app, delay] {
            set_thread_name("kelvra-test-hang");
            std::this_thread::sleep_for(delay);
            (void)app.run_on_main_thread([] { block_main_thread(); });
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace kelvra
