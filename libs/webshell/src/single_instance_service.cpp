#include <cstdio>

#include "webshell/app.hpp"
#include "webshell/event_loop.hpp"
#include "webshell/single_instance.hpp"

namespace webshell {

std::optional<SingleInstance> claim_or_end(const SingleInstanceOptions& options, const LaunchInfo& this_launch,
                                           std::string_view product_name) {
    auto claim = SingleInstance::claim(options, this_launch);
    if (!claim) {
        std::fprintf(stderr, "single instance: %s\n", claim.error().c_str());
        return std::nullopt;
    }
    switch (claim->outcome()) {
        case SingleInstance::Outcome::Instance: break;
        case SingleInstance::Outcome::HandedOver: end_process(0);  // the running copy took over
        case SingleInstance::Outcome::NotAnswering:
            std::fprintf(stderr, "%.*s is already running but does not answer\n",
                         static_cast<int>(product_name.size()), product_name.data());
            end_process(kNotAnsweringExitCode);
    }
    return std::move(*claim);
}

Service single_instance_service(SingleInstance instance, AppSecondLaunchHandler on_second_launch) {
    Service service;
    service.name = "single-instance";
    // A Service is copyable; the guard is not, so the setup hook takes it out of this holder when it runs.
    auto claimed = std::make_shared<std::optional<SingleInstance>>(std::move(instance));
    service.setup = [claimed, on_second_launch = std::move(on_second_launch)](const AppHandle& app) -> base::Status {
        if (!claimed->has_value()) return {};
        // The guard is kept in the application's state; the handler must not keep the application alive itself.
        std::weak_ptr<detail::Core> core = app.core();
        (*claimed)->listen(main_context(app), [core, on_second_launch](LaunchInfo launch) {
            auto alive = core.lock();
            if (alive && on_second_launch) on_second_launch(AppHandle(std::move(alive)), std::move(launch));
        });
        app.manage<SingleInstance>(std::move(**claimed));
        claimed->reset();
        return {};
    };
    service.on_run_event = [](const AppHandle& app, const RunEvent& event) {
        if (event.kind != RunEvent::Kind::Exit) return;
        if (auto* guard = app.try_state<SingleInstance>()) guard->stop_answering();
    };
    return service;
}

}  // namespace webshell
