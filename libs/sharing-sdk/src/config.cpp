/*
 * Keeps the process's configuration and its domain switch together behind one mutex. configure
 * builds both outside the lock and swaps them in at once. Readers get shared pointers, so a
 * snapshot stays valid while configure replaces it. domain_switch builds a switch from the current
 * values when none is set.
 */
#include "kelvra/sdk/config.hpp"

#include <mutex>

#include "config_internal.hpp"
#include "dns_switch.hpp"

namespace kelvra::sdk {
namespace {

struct Current {
    std::mutex lock;
    // A default-constructed configuration from the start, so config() never returns null.
    std::shared_ptr<const SdkConfig> config = std::make_shared<const SdkConfig>();
    std::shared_ptr<DomainSwitch> domain_switch;
};

Current& current() {
    static Current* const instance = new Current;  // read by detached threads until the process ends
    return *instance;
}

std::shared_ptr<DomainSwitch> make_switch(const SdkConfig& config) {
    // An empty domain A gives an empty record name, which turns the switch off. "a.example" gives
    // "b.a.example".
    std::string record = config.alternate_domain_a.empty() ? std::string() : "b." + config.alternate_domain_a;
    auto resolvers = parse_resolver_list(config.resolvers);
    return std::make_shared<DomainSwitch>(
        std::move(record), [](const std::string& name) { return system_txt_lookup(name); },
        [resolvers = std::move(resolvers)](const std::string& name) { return raw_txt_query(name, resolvers); },
        [] { return std::chrono::steady_clock::now(); });
}

}  // namespace

void configure(SdkConfig config) {
    auto shared = std::make_shared<const SdkConfig>(std::move(config));
    // Built before taking the lock, so the lock covers only the swap of both pointers.
    auto domain_switch = make_switch(*shared);
    Current& c = current();
    std::lock_guard lock(c.lock);
    c.config = std::move(shared);
    c.domain_switch = std::move(domain_switch);
}

std::shared_ptr<const SdkConfig> config() {
    Current& c = current();
    std::lock_guard lock(c.lock);
    return c.config;
}

std::shared_ptr<DomainSwitch> domain_switch() {
    Current& c = current();
    std::lock_guard lock(c.lock);
    // Built lazily, so a null replacement from set_domain_switch also leads to a fresh switch
    // here.
    if (!c.domain_switch) c.domain_switch = make_switch(*c.config);
    return c.domain_switch;
}

void set_domain_switch(std::shared_ptr<DomainSwitch> replacement) {
    Current& c = current();
    std::lock_guard lock(c.lock);
    c.domain_switch = std::move(replacement);
}

}  // namespace kelvra::sdk
