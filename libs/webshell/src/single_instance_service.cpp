#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "webshell/app.hpp"
#include "webshell/event_loop.hpp"
#include "webshell/single_instance.hpp"

namespace webshell {
namespace {

// This process's command line, argument by argument.
LaunchInfo this_launch() {
    LaunchInfo launch;
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        launch.args.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::error_code ec;
    launch.cwd = std::filesystem::current_path(ec).string();
    return launch;
}

}  // namespace

Service single_instance_service(AppSecondLaunchHandler on_second_launch) {
    Service service;
    service.name = "single-instance";
    service.setup = [on_second_launch = std::move(on_second_launch)](const AppHandle& app) -> base::Status {
        // The guard is kept in the application's state; the handler must not keep the application alive itself.
        std::weak_ptr<detail::Core> core = app.core();
        auto claim = SingleInstance::claim(
            {.app_id = app.config().identifier, .folder = {}, .context = main_context(app)},
            this_launch(), [core, on_second_launch](LaunchInfo launch) {
                auto alive = core.lock();
                if (alive && on_second_launch) on_second_launch(AppHandle(std::move(alive)), std::move(launch));
            });
        if (!claim) {
            std::fprintf(stderr, "single instance: %s\n", claim.error().c_str());
            return {};
        }
        if (claim->handed_over()) end_process(0);  // the running copy took over; nothing of ours to end
        app.manage<SingleInstance>(std::move(*claim));
        return {};
    };
    return service;
}

}  // namespace webshell
