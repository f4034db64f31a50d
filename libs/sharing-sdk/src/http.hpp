// The SDK's HTTP client on libcurl: one process-wide TLS set-up shared by every request, a whole-request
// time limit, bodies held in memory up to a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kelvra::sdk {

struct HttpRequest {
    std::string_view method = "GET";
    std::string_view url;
    std::string_view body;
    std::string_view content_type;
    // Bytes of the body kept; a longer body is cut there and the transfer ends.
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
};

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// An answer of any status, or the transport failure's text.
using HttpResult = base::Result<HttpAnswer>;

// Redirects are followed (at most 5) only to https addresses, a POST staying a POST with its body; a redirect
// elsewhere is the error "redirected (HTTP <status>) away from https, not followed".
class HttpAgent {
public:
    explicit HttpAgent(std::chrono::milliseconds time_limit, bool follow_redirects = true)
        : time_limit_(time_limit), follow_redirects_(follow_redirects) {}
    // For tests: trusts only the certificate authorities of this PEM file.
    void trust_only(std::string pem_file) { authorities_ = std::move(pem_file); }
    HttpResult send(const HttpRequest& request) const;
    HttpResult get(std::string_view url,
                   std::size_t max_body = std::numeric_limits<std::size_t>::max()) const {
        return send({.method = "GET", .url = url, .body = {}, .content_type = {}, .max_body = max_body});
    }

private:
    std::chrono::milliseconds time_limit_;
    bool follow_redirects_ = true;
    std::string authorities_;
};

// A client for HTTP and HTTPS with the given whole-request time limit, or "TLS is not available on this
// system" when the TLS set-up failed.
base::Result<HttpAgent> http_agent(std::chrono::seconds time_limit);
// A plain HTTP client for the local service (no TLS needed), following no redirect.
HttpAgent local_agent(std::chrono::milliseconds time_limit);

// GET: the body of an answer below 400, or the error text of http_error_text.
base::Result<std::string> fetch_body(const HttpAgent& agent, const std::string& url, std::size_t max_body);

// "<url>: <failure>" for a request without answer.
std::string http_error_text(std::string_view url, std::string_view failure);
// "<url>: HTTP <status> <first 300 characters of the body>" for an error status.
std::string http_error_text(std::string_view url, const HttpAnswer& answer);

}  // namespace kelvra::sdk
