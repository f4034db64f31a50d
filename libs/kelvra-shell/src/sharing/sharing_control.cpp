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
    if (base::Status started = detail::start_detached_thread(
            "kelvra-sharing", [app, generation] { run_sharing_controller(app, generation); });
        !started) {
        app_log(app, "sdk: sharing thread not started: " + started.error());
    }
}

void stop_sharing(const webshell::AppHandle& app, Sharing& record) {
    std::uint64_t generation = 0;
    {
        std::lock_guard slot(record.client_lock);
        std::shared_ptr<SharingClient> client = std::exchange(record.client, nullptr);
        // The generation is raised before the wait: the controller ends at its next check whatever the
        // shutdown does, and a start that arrives while this stop still waits stands.
        generation = record.generation.fetch_add(1) + 1;
        if (client) {
            // A shutdown that takes longer than the limit goes on in the background, holding its own references.
            auto signal = std::make_shared<StopSignal>();
            std::shared_ptr<std::atomic<std::uint32_t>> under_way = record.stops_under_way;
            under_way->fetch_add(1);
            const base::Status started = detail::start_detached_thread("kelvra-sdk-stop", [client, signal, under_way] {
                client->shutdown_session();
                under_way->fetch_sub(1);
                std::lock_guard lock(signal->lock);
                signal->done = true;
                signal->done_changed.notify_all();
            });
            if (started) {
                std::unique_lock lock(signal->lock);
                signal->done_changed.wait_for(lock, kStopLimit, [&] { return signal->done; });
            } else {
                // Sharing must end with consent: without a thread of its own the shutdown runs here.
                app_log(app, "sdk: stop thread not started: " + started.error());
                client->shutdown_session();
                under_way->fetch_sub(1);
            }
        }
    }
    platform::System& system = shell_system(app);
    {
        // A start that arrived meanwhile may already have written its record: only this stop's is removed.
        std::lock_guard lock(record.owner_record_lock);
        if (record.generation.load() == generation) {
            forget_owner_record(owner_file_path(system.folders()), system.processes().self_pid());
        }
    }
    (void)set_sharing_state_for(record, generation, sharing_states::off, std::nullopt);
}

}  // namespace kelvra
