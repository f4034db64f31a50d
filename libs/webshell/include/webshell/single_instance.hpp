// Single-instance guard: one running instance per application identifier and user.
//
// The first process of an application becomes its instance: it holds a lock file and listens on a Unix
// socket named after the application identifier, in $XDG_RUNTIME_DIR (else the temporary folder, with the
// user id in the name). A later launch finds the lock held, sends its arguments and working folder to the
// instance, waits for the acknowledgement and is then told to exit with code 0. The lock dies with its process,
// so the socket of a crashed instance is taken over by the next launch.
//
// Only processes of the same user are talked to, in both directions (the peer's credentials are checked).
// Messages are bounded in size and time; malformed ones are dropped without an answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

extern "C" {
typedef struct _GMainContext GMainContext;
}

namespace webshell {

class AppHandle;
struct Service;

namespace single_instance_detail {
class Listener;
}

// What a launch hands over: its command line as the process got it (single_instance_service passes all of
// argv, program path first) and its working folder.
struct LaunchInfo {
    std::vector<std::string> args = {};
    std::string cwd = {};
};

// Runs on the event-loop thread (the thread iterating the guard's main context) for every later launch.
using SecondLaunchHandler = std::function<void(LaunchInfo)>;

struct SingleInstanceOptions {
    std::string app_id = {};                           // application identifier, e.g. "app.kelvra.dayglass"
    std::filesystem::path folder = {};                 // empty: $XDG_RUNTIME_DIR, else the temporary folder
    GMainContext* context = nullptr;                   // event loop for the handler; nullptr: the default one
    std::chrono::milliseconds handover_timeout{5000};  // a later launch waits this long for the instance
};

class SingleInstance {
public:
    // Claims the guard for this launch. When no instance runs, this process becomes the instance and
    // `on_second_launch` is called for every later launch; keep the returned value alive for the whole run.
    // When an instance runs, `this_launch` is handed to it and handed_over() is true: the caller exits with 0.
    // Errors: the folder or lock file is unusable, the identifier does not fit a socket name, or the running
    // instance does not acknowledge within the timeout.
    static base::Result<SingleInstance> claim(const SingleInstanceOptions& options, const LaunchInfo& this_launch,
                                              SecondLaunchHandler on_second_launch);

    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    ~SingleInstance();  // stops listening, removes the socket and releases the lock

    bool handed_over() const { return listener_ == nullptr; }
    // The socket this instance listens on (empty when handed over).
    std::filesystem::path socket_path() const;

private:
    explicit SingleInstance(std::shared_ptr<single_instance_detail::Listener> listener);
    std::shared_ptr<single_instance_detail::Listener> listener_;
};

// The guard as a service of the application; register it before the others. Its setup hook claims the guard
// for the application's identifier with this process's command line and working folder: a later launch hands
// them over and ends right there with exit code 0; the running application gets `on_second_launch` on the
// event-loop thread. A guard that cannot be set up is reported on standard error and the application runs
// without one.
using AppSecondLaunchHandler = std::function<void(const AppHandle&, LaunchInfo)>;
Service single_instance_service(AppSecondLaunchHandler on_second_launch);

}  // namespace webshell
