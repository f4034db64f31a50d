/*
 * Decides which URLs a request to the primary domain tries, and answers the alternate domain
 * switch behind them. candidate_urls asks the process's DomainSwitch, which reads the TXT record
 * through the system resolver first. Only when that lookup fails outright does it send raw UDP
 * queries to the configured resolvers. Both paths hand the datagram to parse_dns_txt_response and
 * the texts to txt_says_yes. The switch caches its answer under its own mutex for 600 s of the
 * steady clock.
 */
#include "kelvra/sdk/dns.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config_internal.hpp"
#include "dns_switch.hpp"
#include "kelvra/sdk/config.hpp"
#include "text.hpp"

namespace kelvra::sdk {
namespace {

constexpr std::uint16_t type_txt = 16;

// Advances `pos` past a name: labels up to a zero byte, or up to a compression pointer (two bytes).
bool skip_name(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    for (;;) {
        if (pos >= bytes.size()) return false;
        const std::uint8_t length = bytes[pos];
        if (length == 0) {
            pos += 1;
            return true;
        }
        // A byte of 0xC0 or more starts a two-byte compression pointer, which ends the name. It is
        // not followed, since only the position after the name is needed.
        if (length >= 0xC0) {
            if (pos + 2 > bytes.size()) return false;
            pos += 2;
            return true;
        }
        // This may step past the end; the check at the top of the loop then fails.
        pos += 1 + std::size_t{length};
    }
}

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t pos) {
    // Big-endian, as DNS fields are. Callers make sure pos + 1 is inside the span.
    return static_cast<std::uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
}

// A socket address for the resolver; false when its address is not an IP address.
bool to_address(const Resolver& resolver, sockaddr_storage& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    // IPv4 text is tried first, then IPv6; anything else, such as a host name, fails.
    if (inet_pton(AF_INET, resolver.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(resolver.port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, resolver.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(resolver.port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<std::vector<std::string>> query_resolver(const std::string& name, const Resolver& resolver,
                                                       std::chrono::milliseconds time_limit) {
    sockaddr_storage address{};
    socklen_t address_length = 0;
    if (!to_address(resolver, address, address_length)) return std::nullopt;
    const std::uint16_t id = raw_query_id();
    const auto packet = txt_query_packet(id, name);

    Socket socket(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return std::nullopt;
    sockaddr_storage local{};
    local.ss_family = address.ss_family;
    // Binds to the wildcard address of the resolver's family with port 0, so the kernel picks the
    // local port.
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), address_length) != 0) return std::nullopt;
    // A connected UDP socket receives datagrams only from the resolver. An ICMP refusal then shows
    // up as a recv error instead of a wait until the deadline.
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), address_length) != 0) return std::nullopt;
    if (::send(socket.get(), packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
        return std::nullopt;
    }

    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::uint8_t buffer[1500];
    for (;;) {
        // The wait is recomputed on each pass, so stray datagrams and EINTR never stretch the
        // total past the deadline. With 2 s and a stray datagram after 0.5 s, the next recv waits
        // 1.5 s. Stopping at zero also matters, because a zero SO_RCVTIMEO means no timeout.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        timeval timeout{.tv_sec = static_cast<time_t>(left.count() / 1000000),
                        .tv_usec = static_cast<suseconds_t>(left.count() % 1000000)};
        setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const ssize_t received = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;  // the time limit, or the resolver refused
        }
        const std::span<const std::uint8_t> datagram(buffer, static_cast<std::size_t>(received));
        if (datagram.size() < 2 || read_u16(datagram, 0) != id) continue;  // not our answer
        // A malformed answer gives none here, and raw_txt_query then moves on to the next
        // resolver.
        return parse_dns_txt_response(datagram);
    }
}

}  // namespace

std::string replace_domain(std::string_view url, std::string_view domain) {
    const std::string primary = config()->primary_domain;
    // Besides leaving the URL alone, this keeps the loop finite, since an empty string would be
    // found at `from` forever.
    if (primary.empty()) return std::string(url);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = url.find(primary); at != std::string_view::npos; at = url.find(primary, from)) {
        out.append(url.substr(from, at - from));
        out.append(domain);
        from = at + primary.size();
    }
    out.append(url.substr(from));
    return out;
}

std::vector<std::string> candidate_urls(std::string_view url) {
    const auto values = config();
    if (values->primary_domain.empty() || url.find(values->primary_domain) == std::string_view::npos) {
        return {std::string(url)};
    }
    std::vector<std::string> urls;
    // The first candidate is domain A only when the switch says yes and domain A is set; otherwise
    // it is the URL unchanged. Domain B is appended when set, so without it the list holds one
    // URL.
    urls.push_back(use_alternate_domain() && !values->alternate_domain_a.empty()
                       ? replace_domain(url, values->alternate_domain_a)
                       : std::string(url));
    if (!values->alternate_domain_b.empty()) urls.push_back(replace_domain(url, values->alternate_domain_b));
    return urls;
}

bool use_alternate_domain() { return domain_switch()->use_alternate_domain(); }

bool txt_says_yes(const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        // Each text is trimmed, stripped of quotes at both ends and trimmed again, so ' "y" '
        // becomes y. An empty list says no.
        std::string_view t = trim(text);
        while (!t.empty() && t.front() == '"') t.remove_prefix(1);
        while (!t.empty() && t.back() == '"') t.remove_suffix(1);
        t = trim(t);
        if (t == "y" || t == "Y") return true;
    }
    return false;
}

std::optional<std::vector<std::string>> parse_dns_txt_response(std::span<const std::uint8_t> bytes) {
    // Needs the 12-byte header and the response flag, the top bit of byte 2.
    if (bytes.size() < 12 || (bytes[2] & 0x80) == 0) return std::nullopt;
    // The low four bits of byte 3 are the response code. 3 (name error) gives an empty list, and
    // any other nonzero code gives none.
    const int rcode = bytes[3] & 0x0F;
    if (rcode == 3) return std::vector<std::string>{};
    if (rcode != 0) return std::nullopt;
    const std::uint16_t questions = read_u16(bytes, 4);
    const std::uint16_t answers = read_u16(bytes, 6);

    std::size_t pos = 12;
    for (std::uint16_t i = 0; i < questions; ++i) {
        if (!skip_name(bytes, pos) || pos + 4 > bytes.size()) return std::nullopt;
        pos += 4;
    }
    std::vector<std::string> texts;
    for (std::uint16_t i = 0; i < answers; ++i) {
        // An answer record is a name, then 10 bytes of type, class, TTL and data length (the
        // length at offset 8), then the data.
        if (!skip_name(bytes, pos) || pos + 10 > bytes.size()) return std::nullopt;
        const std::uint16_t type = read_u16(bytes, pos);
        const std::size_t length = read_u16(bytes, pos + 8);
        pos += 10;
        if (pos + length > bytes.size()) return std::nullopt;
        // Records of other types are skipped by their data length.
        if (type == type_txt) {
            std::string text;
            const std::size_t end = pos + length;
            // TXT data is a run of length-prefixed strings, joined into one text per record: data
            // 02 h i 01 x gives "hix". A string reaching past the record's data makes the whole
            // answer malformed.
            for (std::size_t p = pos; p < end;) {
                const std::size_t size = bytes[p++];
                if (p + size > end) return std::nullopt;
                text += lossy_utf8(bytes.subspan(p, size));
                p += size;
            }
            texts.push_back(std::move(text));
        }
        pos += length;
    }
    // Authority and additional records after the answers are not read.
    return texts;
}

std::vector<Resolver> parse_resolver_list(std::string_view text) {
    std::vector<Resolver> resolvers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Entries are separated by commas, spaces, tabs or newlines. A run of separators gives
        // empty entries, which are skipped. pos may pass the end, which ends the loop.
        const std::size_t end = std::min(text.find_first_of(", \t\n", pos), text.size());
        const std::string_view entry = text.substr(pos, end - pos);
        pos = end + 1;
        if (entry.empty()) continue;
        Resolver resolver;
        std::string_view port;
        // The bracketed form carries an IPv6 address with a port, as in "[::1]:5353". "[::1]"
        // alone keeps port 53, and anything but ':' after ']' drops the entry.
        if (entry.front() == '[') {
            const auto close = entry.find(']');
            if (close == std::string_view::npos) continue;
            resolver.address = std::string(entry.substr(1, close - 1));
            if (close + 1 < entry.size()) {
                if (entry[close + 1] != ':') continue;
                port = entry.substr(close + 2);
            }
        } else if (const auto colon = entry.find(':'); colon != std::string_view::npos &&
                                                       entry.find(':', colon + 1) == std::string_view::npos) {
            resolver.address = std::string(entry.substr(0, colon));
            port = entry.substr(colon + 1);
        } else {
            resolver.address = std::string(entry);
        }
        if (!port.empty()) {
            unsigned value = 0;
            // Allowing at most five digits keeps value from overflowing. A non-digit, 0 or more
            // than 65535 drops the entry, so "99999" and "5x" are left out.
            bool valid = port.size() <= 5;
            for (const char c : port) {
                valid = valid && c >= '0' && c <= '9';
                value = value * 10 + static_cast<unsigned>(c - '0');
            }
            if (!valid || value == 0 || value > 65535) continue;
            resolver.port = static_cast<std::uint16_t>(value);
        }
        sockaddr_storage address{};
        socklen_t length = 0;
        // Only entries whose address parses as IPv4 or IPv6 text are kept.
        if (to_address(resolver, address, length)) resolvers.push_back(std::move(resolver));
    }
    return resolvers;
}

std::vector<std::uint8_t> txt_query_packet(std::uint16_t id, std::string_view name) {
    // The header holds the id, flags 0x0100 (recursion desired), one question and no other
    // records.
    std::vector<std::uint8_t> packet = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
                                        0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::size_t pos = 0;
    // The name is cut at dots into labels of at most 63 bytes, each prefixed by its length. Empty
    // labels from leading, trailing or doubled dots are left out, and `<=` lets the last label
    // through. "b.a.example" gives 01 b 01 a 07 example.
    while (pos <= name.size()) {
        const std::size_t end = std::min(name.find('.', pos), name.size());
        const std::string_view label = name.substr(pos, std::min<std::size_t>(end - pos, 63));
        pos = end + 1;
        if (label.empty()) continue;
        packet.push_back(static_cast<std::uint8_t>(label.size()));
        packet.insert(packet.end(), label.begin(), label.end());
    }
    // The root label's zero byte, then type 16 (TXT) and class 1 (IN).
    packet.insert(packet.end(), {0x00, 0x00, 0x10, 0x00, 0x01});
    return packet;
}

std::uint16_t raw_query_id() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t nanos = now.tv_sec >= 0 ? static_cast<std::uint64_t>(now.tv_nsec) : 0;
    const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
    return static_cast<std::uint16_t>((nanos ^ (pid << 7)) & 0xFFFF);
}

std::optional<std::vector<std::string>> raw_txt_query(const std::string& name, const std::vector<Resolver>& resolvers,
                                                      std::chrono::milliseconds per_resolver) {
    // The first resolver with a parseable answer wins, including an empty list for a name error.
    // Each silent resolver costs up to per_resolver, and an empty resolver list gives none.
    for (const auto& resolver : resolvers) {
        if (auto texts = query_resolver(name, resolver, per_resolver)) return texts;
    }
    return std::nullopt;
}

SystemLookup system_txt_lookup(const std::string& name, const std::optional<Resolver>& server) {
    struct __res_state state;
    // Each call uses a resolver state of its own, so concurrent lookups share none.
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return {};
    // The override takes IPv4 only and replaces the configured servers with that one; an address
    // that is not IPv4 is a failure.
    if (server) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port);
        if (inet_pton(AF_INET, server->address.c_str(), &address.sin_addr) != 1) {
            res_nclose(&state);
            return {};
        }
        state.nsaddr_list[0] = address;
        state.nscount = 1;
    }
    // 65535 bytes is the largest DNS message, so the buffer cuts no answer.
    std::vector<std::uint8_t> answer(65535);
    const int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
    const int error = state.res_h_errno;
    res_nclose(&state);
    if (length < 0) {
        // A missing name or a name without TXT data is no_record, which the switch takes as no
        // without trying the raw query. Every other failure gives the default outcome, failed.
        if (error == HOST_NOT_FOUND || error == NO_DATA) return {.outcome = SystemLookup::Outcome::no_record, .texts = {}};
        return {};
    }
    auto texts = parse_dns_txt_response(std::span(answer.data(), std::min<std::size_t>(length, answer.size())));
    if (!texts) return {};
    return {.outcome = SystemLookup::Outcome::texts, .texts = std::move(*texts)};
}

DomainSwitch::DomainSwitch(std::string record_name, SystemQuery system, RawQuery raw, Clock clock)
    : record_name_(std::move(record_name)), system_(std::move(system)), raw_(std::move(raw)), clock_(std::move(clock)) {}

bool DomainSwitch::use_alternate_domain() {
    // Checked before the lock, so a switch without a record never locks or looks up.
    if (record_name_.empty()) return false;
    std::lock_guard lock(lock_);
    const auto now = clock_();
    // A value checked less than 600 s ago is reused. Checked at t, a call at t + 599 s gets it,
    // and a call at t + 600 s looks up again.
    if (checked_at_ && std::chrono::duration_cast<std::chrono::seconds>(now - *checked_at_).count() < 600) {
        return value_;
    }
    // Lookups run under the lock, so concurrent callers wait for one lookup instead of each
    // sending queries.
    const SystemLookup lookup = system_(record_name_);
    switch (lookup.outcome) {
        case SystemLookup::Outcome::texts:
            value_ = txt_says_yes(lookup.texts);
            break;
        case SystemLookup::Outcome::no_record:
            value_ = false;
            break;
        case SystemLookup::Outcome::failed:
            // When the raw query fails too, value_ keeps the previous answer, which is false
            // before the first.
            if (auto texts = raw_(record_name_)) value_ = txt_says_yes(*texts);
            break;
    }
    // Set after failures too, so a failing lookup is retried only after 600 s. The clock is read
    // after the lookup, so the lookup's duration doesn't shorten the cache.
    checked_at_ = clock_();
    return value_;
}

}  // namespace kelvra::sdk
