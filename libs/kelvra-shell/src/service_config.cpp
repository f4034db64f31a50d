#include "kelvra/service_config.hpp"

#include <atomic>
#include <utility>

namespace kelvra {
namespace {

// Never freed: threads that outlive main may still read the values while the process ends.
std::atomic<const ServiceConfig*> published{nullptr};

}  // namespace

void publish_service_config(ServiceConfig config) {
    auto* fresh = new ServiceConfig(std::move(config));
    const ServiceConfig* expected = nullptr;
    if (!published.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

const ServiceConfig& service_config() {
    static const ServiceConfig* const empty = new ServiceConfig();
    const ServiceConfig* value = published.load(std::memory_order_acquire);
    return value ? *value : *empty;
}

}  // namespace kelvra
