#include "platform/restart.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace platform {
namespace {

constexpr std::array kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGABRT};
constexpr int kPredecessorWaitMs = 15'000;

std::array<std::atomic<FatalSignalObserver>, 4> observers{};
// The registered argument vector: written before `registered` is set and never freed, so the handler may
// read it at any moment without a lock.
std::atomic<char* const*> registered_argv{nullptr};
std::atomic<bool> registered{false};
std::once_flag handlers_installed;
// Room for the handler when the main thread's stack has overflowed.
alignas(16) std::array<char, 64 * 1024> alternate_stack{};

// In the forked child of a crashing process: wait (at most 15 s) until the parent has ended, so that the new
// instance finds its files and the single-instance guard free, then become the registered program. Only
// async-signal-safe calls.
[[noreturn]] void become_registered_program(pid_t parent, char* const* argv) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    }
    setsid();
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
    if (pidfd >= 0) {
        struct pollfd p {pidfd, POLLIN, 0};
        while (poll(&p, 1, kPredecessorWaitMs) < 0 && errno == EINTR) {
        }
        close(pidfd);
    }
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(argv[0], argv, environ);
    _exit(127);
}

void on_fatal_signal(int signal_number, siginfo_t*, void*) {
    const int saved_errno = errno;
    for (auto& slot : observers) {
        if (FatalSignalObserver observer = slot.load()) observer(signal_number);
    }
    if (registered.exchange(false)) {
        if (char* const* argv = registered_argv.load()) {
            const pid_t self = getpid();
            if (_Fork() == 0) become_registered_program(self, argv);
        }
    }
    // The signal is blocked while its handler runs: raised again, it ends the process with its default
    // action as soon as the handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal_number, &dfl, nullptr);
    raise(signal_number);
    errno = saved_errno;
}

void install_handlers() {
    std::call_once(handlers_installed, [] {
        stack_t stack{};
        stack.ss_sp = alternate_stack.data();
        stack.ss_size = alternate_stack.size();
        sigaltstack(&stack, nullptr);
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (const int s : kFatalSignals) sigaction(s, &action, nullptr);
    });
}

char* const* leaked_argv(const std::vector<std::string>& argv) {
    auto** block = new char*[argv.size() + 1];
    for (std::size_t i = 0; i < argv.size(); ++i) block[i] = strdup(argv[i].c_str());
    block[argv.size()] = nullptr;
    return block;
}

class LinuxRestartRegistration final : public RestartRegistration {
public:
    base::Status register_command(std::vector<std::string> argv) override {
        if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
            return base::Error{"the restart command needs the executable's full path"};
        }
        install_handlers();
        // An earlier block stays allocated: a handler running right now may still read it.
        registered_argv.store(leaked_argv(argv));
        registered.store(true);
        return {};
    }
    void unregister() override { registered.store(false); }
};

}  // namespace

std::shared_ptr<RestartRegistration> linux_restart_registration() {
    static const std::shared_ptr<RestartRegistration> instance = std::make_shared<LinuxRestartRegistration>();
    return instance;
}

bool add_fatal_signal_observer(FatalSignalObserver observer) {
    install_handlers();
    for (auto& slot : observers) {
        FatalSignalObserver empty = nullptr;
        if (slot.load() == observer || slot.compare_exchange_strong(empty, observer)) return true;
    }
    return false;
}

}  // namespace platform
