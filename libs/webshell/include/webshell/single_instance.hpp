// Single-instance guard: one running instance per application identifier and user.
//
// The first process of an application becomes its instance: it holds a lock file and listens on a Unix
// socket named after the application identifier, in $XDG_RUNTIME_DIR (else the temporary folder, with the
// user id in the name). A later launch finds the lock held, sends its arguments and working folder to the
// instance, waits for the acknowledgement and is then told to exit with code 0. The lock dies with its process,
// so the socket of a crashed instance is taken over by the next launch, and a launch that comes while the
// instance is ending waits for it and then becomes the instance itself. A launch whose instance neither
// answers nor ends in time (it is stopped, or stuck in its exit) never runs beside it: it is told so and ends.
//
// Only processes of the same user are talked to, in both directions (the peer's credentials are checked).
// Messages are bounded in size and time; malformed ones are dropped without an answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// What a launch hands over: its command line as the process got it (all of argv, program path first) and its
// working folder.
struct LaunchInfo {
    std::vector<std::string> args = {};
    std::string cwd = {};
};

// Runs on the event-loop thread (the thread iterating the guard's main context) for every later launch.
using SecondLaunchHandler = std::function<void(LaunchInfo)>;

struct SingleInstanceOptions {
    std::string app_id = {};            // application identifier, e.g. "app.kelvra.dayglass"
    std::filesystem::path folder = {};  // empty: $XDG_RUNTIME_DIR, else the temporary folder
    GMainContext* context = nullptr;    // event loop for the handler of claim(); nullptr: the default one
    // How long a later launch keeps trying to hand itself over to the instance, or to take the guard once the
    // instance has ended (an instance that is ending holds it until its process is gone).
    std::chrono::milliseconds handover_timeout{15000};
};

// The exit status of a launch whose running instance neither took it nor ended in time.
inline constexpr int kNotAnsweringExitCode = 5;

class SingleInstance {
public:
    enum class Outcome {
        Instance,      // this process holds the guard
        HandedOver,    // the running instance took this launch: the caller exits with 0
        NotAnswering,  // another process holds the guard but neither took this launch nor ended within the
                       // timeout: the caller must not run beside it
    };

    // Claims the guard for this launch, trying for at most options.handover_timeout. When no instance runs, or
    // the one running ends meanwhile, this process becomes the instance: it listens from here on, and later
    // launches wait until listen() hands them to a handler; keep the returned value alive for the whole run.
    // Errors: the folder or lock file is unusable, or the identifier does not fit a socket name.
    static base::Result<SingleInstance> claim(const SingleInstanceOptions& options, const LaunchInfo& this_launch);
    // claim(), then listen(options.context, on_second_launch) when this process is the instance.
    static base::Result<SingleInstance> claim(const SingleInstanceOptions& options, const LaunchInfo& this_launch,
                                              SecondLaunchHandler on_second_launch);
    // Whether another process holds the guard right now (whether it answers or not).
    static bool held(const SingleInstanceOptions& options);

    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    ~SingleInstance();  // stops listening, removes the socket and releases the lock

    Outcome outcome() const { return outcome_; }
    bool handed_over() const { return outcome_ == Outcome::HandedOver; }
    // The socket this instance listens on (empty when it is not the instance).
    std::filesystem::path socket_path() const;

    // The instance: `on_second_launch` is called for every later launch on the thread iterating `context`
    // (nullptr: the default one). Called once.
    void listen(GMainContext* context, SecondLaunchHandler on_second_launch);
    // The instance, once it has begun to end: later launches are not answered any more; they wait until this
    // process has ended and released the guard, and take it over then.
    void stop_answering();

private:
    SingleInstance(Outcome outcome, std::shared_ptr<single_instance_detail::Listener> listener);
    Outcome outcome_;
    std::shared_ptr<single_instance_detail::Listener> listener_;
};

// The claim of a launch that must not run beside its instance, made before anything of its own has started.
// Handed over, the process ends with 0. Not answered, it writes "<product_name> is already running but does
// not answer" to standard error and ends with kNotAnsweringExitCode. A guard that cannot be set up is reported
// on standard error and none is returned: the application runs without one. Otherwise the instance, not yet
// listening: give it to single_instance_service.
std::optional<SingleInstance> claim_or_end(const SingleInstanceOptions& options, const LaunchInfo& this_launch,
                                           std::string_view product_name);

// The claimed guard as a service of the application; register it before the others. When the application is
// built, the guard starts handing later launches to `on_second_launch` on the event-loop thread; when the
// application's Exit begins, it stops answering them, so that they wait for this process to end and then
// start in its place instead of handing themselves to an application that is going away.
using AppSecondLaunchHandler = std::function<void(const AppHandle&, LaunchInfo)>;
Service single_instance_service(SingleInstance instance, AppSecondLaunchHandler on_second_launch);

}  // namespace webshell
