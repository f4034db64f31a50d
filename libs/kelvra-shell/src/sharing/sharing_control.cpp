#include "kelvra/sharing_control.hpp"

#include "kelvra/events.hpp"
#include "kelvra/log.hpp"
#include "kelvra/platform_access.hpp"
#include "kelvra/sharing.hpp"
#include "kelvra/sharing/controller.hpp"
#include "kelvra/sharing/owner.hpp"
#include "kelvra/sharing/sharing_sdk.hpp"
#include "named_thread.hpp"
#include "platform/system.hpp"
#include "webshell/app.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace kelvra {

namespace {

constexpr std::chrono::seconds kStopLimit{5};

// The stop thread's one-shot completion signal.
struct StopSignal {
    std::mutex lock;
    std::condition_variable done_changed;
    bool done = false;
};

}  // namespace

void start_sharing(const webshell::AppHandle& app, Sharing& record) {
    if (!builtin_api_key()) {
        app_log(app, "sdk: no API key built in, sharing disabled");
        return;
    }
    if (!record.listener_registered.exchange(true)) {
        system_events().add_listener([app](SystemEvent kind) { on_system_event(app, kind); });
    }
    const std::uint64_t generation = record.generation.fetch_add(1) + 1;
    set_sharing_state(record, sharing_states::starting, std::nullopt);
    detail::start_detached_thread("kelvra-sharing", [app, generation] { run_sharing_controller(app, generation); });
}

void stop_sharing(const webshell::AppHandle& app, Sharing& record) {
    {
        std::lock_guard slot(record.client_lock);
        std::shared_ptr<SharingClient> client = std::exchange(record.client, nullptr);
        if (client) {
            // A shutdown that takes longer than the limit goes on in the background, holding its own references.
            auto signal = std::make_shared<StopSignal>();
            const bool started = detail::start_detached_thread("kelvra-sdk-stop", [client, signal] {
                client->shutdown_session();
                std::lock_guard lock(signal->lock);
                signal->done = true;
                signal->done_changed.notify_all();
            });
            if (started) {
                std::unique_lock lock(signal->lock);
                signal->done_changed.wait_for(lock, kStopLimit, [&] { return signal->done; });
            }
        }
    }
    record.generation.fetch_add(1);
    platform::System& system = shell_system(app);
    forget_owner_record(owner_file_path(system.folders()), system.processes().self_pid());
    set_sharing_state(record, sharing_states::off, std::nullopt);
}

}  // namespace kelvra
