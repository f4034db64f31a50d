// The behavioural suite on the headless backend.
#include "support/behaviour_suite.hpp"
#include "webshell/headless.hpp"

namespace webshell::testing {
namespace {

// Adapts the headless backend to the shared behavioural suite: each hook reaches the window
// through HeadlessDriver by its label, with no page or page script involved.
struct HeadlessHarness {
    static constexpr Backend kBackend = Backend::Headless;
    static Answer invoke(const AppHandle& app, const Window& window, std::string cmd, Json args) {
        auto future = HeadlessDriver::of(app)->invoke(window.label(), cmd, std::move(args));
        // A command with no answer within ten seconds becomes an error, so the suite never blocks
        // forever on future.get().
        if (future.wait_for(10s) != std::future_status::ready) return base::Error{"no answer"};
        return future.get();
    }
    static base::Result<bool> request_close(const AppHandle& app, const Window& window) {
        return HeadlessDriver::of(app)->request_close(window.label());
    }
    static base::Status minimize(const AppHandle& app, const Window& window) {
        return HeadlessDriver::of(app)->minimize(window.label());
    }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Headless, Behaviour, HeadlessHarness);

}  // namespace
}  // namespace webshell::testing
