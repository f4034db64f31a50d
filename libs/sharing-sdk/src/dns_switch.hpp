// The domain switch's parts, separately testable: the cache with its clock, the system resolver's TXT
// lookup and the raw query to configured resolvers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::sdk {

struct Resolver {
    std::string address;  // IPv4 or IPv6 text
    std::uint16_t port = 53;
};

// "1.1.1.1, 8.8.8.8:53 [::1]:5353" -> resolvers; entries that are not addresses are left out.
std::vector<Resolver> parse_resolver_list(std::string_view text);

struct SystemLookup {
    enum class Outcome { texts, no_record, failed };
    Outcome outcome = Outcome::failed;
    std::vector<std::string> texts;
};

// The TXT record of `name` through the system's resolver (res_nquery). `server` replaces the configured
// name servers (tests).
SystemLookup system_txt_lookup(const std::string& name, const std::optional<Resolver>& server = std::nullopt);

// The query's packet for `name` with the id.
std::vector<std::uint8_t> txt_query_packet(std::uint16_t id, std::string_view name);
// The id of a raw query: the wall clock's nanoseconds within the second XOR the process id shifted by 7.
std::uint16_t raw_query_id();
// Asks each resolver in order (2 s each) until one gives the TXT texts of `name`.
std::optional<std::vector<std::string>> raw_txt_query(const std::string& name, const std::vector<Resolver>& resolvers,
                                                      std::chrono::milliseconds per_resolver = std::chrono::seconds(2));

class DomainSwitch {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using SystemQuery = std::function<SystemLookup(const std::string&)>;
    using RawQuery = std::function<std::optional<std::vector<std::string>>(const std::string&)>;

    // record_name empty: the switch is off and never looks anything up.
    DomainSwitch(std::string record_name, SystemQuery system, RawQuery raw, Clock clock);

    bool use_alternate_domain();

private:
    std::string record_name_;
    SystemQuery system_;
    RawQuery raw_;
    Clock clock_;
    std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> checked_at_;
    bool value_ = false;
};

}  // namespace kelvra::sdk
