/*
 * Builds query strings and guarded requests to a local service on 127.0.0.1. Before any request,
 * listener_is_ours reads the kernel's TCP tables to check that the port's listening socket belongs
 * to this process's effective user, and both service_alive and local_request refuse when it does
 * not. local_request then form-encodes the parameters into the URL, sends the request through
 * local_agent, and turns HTTP errors into messages taken from the answer's JSON.
 */
#include "kelvra/sdk/net.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "http.hpp"
#include "text.hpp"

namespace kelvra::sdk {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// Writes the byte as %XY in upper-case hex, high nibble first, so 0x2F gives %2F.
void append_escaped(std::string& out, unsigned char byte) {
    out += '%';
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0xF];
}

bool is_alphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Form encoding for query strings turns a space into '+' and escapes '~', so "a b~" gives
// "a+b%7E", where percent_encode gives "a%20b~".
std::string form_encode_component(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

// The message of an error answer: "msg" or "message" of a JSON object, else the whole text.
std::string error_message(const std::string& body) {
    // With exceptions off, bad JSON parses to a discarded value that is not an object, so the
    // whole body is returned. "msg" is tried before "message".
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object()) {
        for (const char* key : {"msg", "message"}) {
            const auto it = json.find(key);
            if (it != json.end() && it->is_string()) return it->get<std::string>();
        }
    }
    return body;
}

// Whether a /proc/net/tcp(6) line is a listening socket on `port` (any address), and whose it is.
std::optional<unsigned long> listener_uid(const std::string& line, std::uint16_t port) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    // The fields are the slot, the local and remote addresses, the state, the queues, the timer
    // and the retransmit count, then the owner's uid. A line with fewer fields fails here.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) return std::nullopt;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") return std::nullopt;  // 0A: LISTEN
    unsigned long local_port = 0;
    const char* digits = local.c_str() + colon + 1;
    // The port after the last colon is in hex, so a local field ending in ":1F90" is port 8080.
    const auto [end, error] = std::from_chars(digits, local.c_str() + local.size(), local_port, 16);
    if (error != std::errc() || local_port != port) return std::nullopt;
    return uid;
}

}  // namespace

bool listener_is_ours(std::uint16_t port) {
    const auto self = static_cast<unsigned long>(::geteuid());
    bool found = false;
    // A listener on the port owned by any other user, in either table, decides false at once. A
    // table that cannot be read adds no lines.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            const auto uid = listener_uid(line, port);
            if (!uid) continue;
            if (*uid != self) return false;
            found = true;
        }
    }
    // Also false when nothing listens on the port.
    return found;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

std::string form_encode(const QueryParameters& parameters) {
    std::string out;
    for (const auto& [name, value] : parameters) {
        if (!out.empty()) out += '&';
        out += form_encode_component(name);
        out += '=';
        out += form_encode_component(value);
    }
    return out;
}

bool service_alive(std::uint16_t port) {
    if (!listener_is_ours(port)) return false;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";
    // The service counts as alive only if /status answers 200 within two seconds.
    const auto answer = local_agent(std::chrono::seconds(2)).get(url);
    return answer.ok() && answer->status == 200;
}

base::Result<nlohmann::json> local_request(std::string_view method, std::uint16_t port, std::string_view path,
                                           const QueryParameters& parameters) {
    // The key and everything else go only to a service of this user.
    if (!listener_is_ours(port)) {
        return base::Error{std::string(path) + ": port " + std::to_string(port) + " is not held by this user"};
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
    if (!parameters.empty()) url += "?" + form_encode(parameters);
    // The request carries no body and is bounded at ten seconds.
    const auto answer = local_agent(std::chrono::seconds(10)).send({.method = method, .url = url, .body = {}, .content_type = {}});
    if (!answer.ok()) return base::Error{std::string(path) + ": " + answer.error()};
    const std::string body = lossy_utf8(answer->body);
    // Any status of 400 or above becomes an error carrying the path, the status and the message
    // that error_message picks out.
    if (answer->status >= 400) {
        return base::Error{std::string(path) + ": HTTP " + std::to_string(answer->status) + " " +
                           error_message(body)};
    }
    auto json = nlohmann::json::parse(body, nullptr, false);
    // A body that is not JSON still succeeds, wrapped as an object under "raw".
    if (json.is_discarded()) return nlohmann::json{{"raw", body}};
    return json;
}

}  // namespace kelvra::sdk
