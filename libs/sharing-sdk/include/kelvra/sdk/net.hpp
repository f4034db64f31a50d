// The SDK's HTTP requests: the local service on 127.0.0.1 and the error texts of requests to the maker's
// servers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kelvra::sdk {

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// Whether a socket listens on the TCP port (any address, IPv4 or IPv6) and every such socket belongs to this
// user (the uid column of /proc/net/tcp and tcp6). Another user may bind a port that a service freed.
bool listener_is_ours(std::uint16_t port);

// GET http://127.0.0.1:<port>/status answered with 200 within 2 s, by a service of this user. Takes no lock.
bool service_alive(std::uint16_t port);

// A request to the local service (10 s): the answer's JSON, {"raw": <text>} for a body that is not JSON,
// "<path>: <failure>" without an answer, "<path>: HTTP <status> <msg>" for an error status. A port that is
// not held by this user gets no request: "<path>: port <port> is not held by this user".
base::Result<nlohmann::json> local_request(std::string_view method, std::uint16_t port, std::string_view path,
                                           const QueryParameters& parameters = {});

// application/x-www-form-urlencoded form of a query: "a=1&b=x+y".
std::string form_encode(const QueryParameters& parameters);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

}  // namespace kelvra::sdk
