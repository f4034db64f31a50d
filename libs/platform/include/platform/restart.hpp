// Restart after a crash, the Linux form of the application-restart service: while a command line is
// registered, a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGABRT) starts it again once this
// process has ended, and the signal then takes its default action.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform {

class RestartRegistration {
public:
    virtual ~RestartRegistration() = default;
    // argv[0] is the executable's path. Replaces an earlier registration.
    virtual base::Status register_command(std::vector<std::string> argv) = 0;
    // Withdraws the registration; nothing is started after a fatal signal any more.
    virtual void unregister() = 0;
};

// The registration of this process (fatal-signal handlers are process-wide, so there is one).
std::shared_ptr<RestartRegistration> linux_restart_registration();

// Called first by the handler of a fatal signal, on the thread that received it, with the signal's number.
// An observer makes only async-signal-safe calls. At most four observers; gives whether there was room.
// Adding one installs the fatal-signal handlers too.
using FatalSignalObserver = void (*)(int signal_number);
bool add_fatal_signal_observer(FatalSignalObserver observer);

}  // namespace platform
