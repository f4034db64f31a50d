#include "standins.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <httplib.h>

#include "minisign/minisign.hpp"

namespace kelvra::sdk::testing {

// The server is held through a pointer so that the header only needs a forward declaration of
// httplib::Server.
HttpStandin::HttpStandin() : server_(std::make_unique<httplib::Server>()) {}

HttpStandin::~HttpStandin() {
    // listen_after_bind blocks until stop() is called, so stopping must come before the join, or
    // the join would never return.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void HttpStandin::start() {
    // Binding before serving means port_ is known when start() returns, even though listening
    // happens later on the thread.
    const int port = server_->bind_to_any_port("127.0.0.1");
    // A non-positive result means no port was bound.
    if (port <= 0) throw std::runtime_error("stand-in server could not bind");
    port_ = static_cast<std::uint16_t>(port);
    // The thread captures this, and the destructor joins it before the members go away.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();  // so that stop() finds it running
}

std::string HttpStandin::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string HttpStandin::url(const std::string& path) const { return "http://" + host() + path; }

DownloadStandin::DownloadStandin() {
    server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(lock_);
        // Counted before the hold and before the lookup, so held, missing and redirected paths all
        // count.
        counts_[request.path] += 1;
        // Example with hold("/lib", true): the first request sees waiting_ at 0 and parks, while a
        // second one arriving meanwhile sees waiting_ at 1 and is answered at once. Without
        // only_one, every request for the path parks.
        if (held_ == request.path && !(hold_only_one_ && waiting_ > 0)) {
            ++waiting_;
            // Wakes wait_for_held_request, which waits on the same condition variable for waiting_
            // to become positive.
            changed_.notify_all();
            // The wait releases lock_, so put, let_go and the other handlers keep working; it ends
            // once held_ no longer names this path.
            changed_.wait(lock, [&] { return held_ != request.path; });
            --waiting_;
        }
        // Looked up after any wait, so a file changed while the request was held is what gets
        // served.
        const auto file = files_.find(request.path);
        if (file == files_.end()) {
            response.status = 404;
            response.set_content("<html><body>Not Found</body></html>", "text/html");
            return;
        }
        response.status = file->second.status;
        // Entries made by redirect have a location and no body; their status defaults to 302.
        if (!file->second.location.empty()) {
            response.set_header("Location", file->second.location);
            return;
        }
        response.set_content(file->second.body, "application/octet-stream");
    });
    start();
}

// Releases any parked handler before the base destructor stops the server and joins its thread.
DownloadStandin::~DownloadStandin() { let_go(); }

void DownloadStandin::put(const std::string& path, std::string body, int status) {
    std::lock_guard lock(lock_);
    // Replaces any earlier entry for the path, including a redirect.
    files_[path] = File{std::move(body), status, {}};
}

void DownloadStandin::redirect(const std::string& path, std::string location, int status) {
    std::lock_guard lock(lock_);
    files_[path] = File{{}, status, std::move(location)};
}

void DownloadStandin::remove(const std::string& path) {
    std::lock_guard lock(lock_);
    files_.erase(path);
}

void DownloadStandin::hold(const std::string& path, bool only_one) {
    std::lock_guard lock(lock_);
    // Only one path is held at a time; a later call replaces the earlier path.
    held_ = path;
    hold_only_one_ = only_one;
}

bool DownloadStandin::wait_for_held_request(std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    // True as soon as any request is parked, false if the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
}

void DownloadStandin::let_go() {
    std::lock_guard lock(lock_);
    // Clearing held_ makes every parked predicate true; notify_all wakes them all.
    held_.reset();
    changed_.notify_all();
}

int DownloadStandin::requests(const std::string& path) const {
    std::lock_guard lock(lock_);
    const auto it = counts_.find(path);
    // A path that was never requested gives 0.
    return it == counts_.end() ? 0 : it->second;
}

ConsentStandin::ConsentStandin() {
    server().Post("/v2/consent", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(lock_);
        // The raw target keeps its percent-encoding; for example, "/v2/consent?apikey=k%2By"
        // yields the query "apikey=k%2By".
        const auto query = request.target.find('?');
        received_.push_back({.query = query == std::string::npos ? "" : request.target.substr(query + 1),
                             .apikey = request.get_param_value("apikey"),
                             .content_type = request.get_header_value("Content-Type"),
                             .body = request.body});
        // The answer uses whatever status and body were set when this request arrived.
        response.status = status_;
        response.set_content(body_, "application/json");
    });
    start();
}

void ConsentStandin::answer_with(int status, std::string body) {
    std::lock_guard lock(lock_);
    // Affects later requests only.
    status_ = status;
    body_ = std::move(body);
}

std::vector<ConsentStandin::Received> ConsentStandin::received() const {
    std::lock_guard lock(lock_);
    // Returns a copy so the caller can read it without holding the lock.
    return received_;
}

// Callers must pass at least the 12-byte header; serve drops shorter datagrams. The loop walks the
// question's labels, where each length byte is skipped along with that many bytes. Example for
// "b.alt-a.test": lengths sit at offsets 12, 14 and 20, and the zero byte at 25, so end is 25 + 5
// = 30.
std::vector<std::uint8_t> dns_txt_answer(const std::vector<std::uint8_t>& query, const std::vector<std::string>& texts,
                                         bool name_error) {
    // The question ends after its name's zero byte and 4 bytes of type and class.
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + query[end];
    // Clamped so a truncated question cannot copy past the query.
    end = std::min(end + 5, query.size());
    std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
    out[2] = 0x81;  // answer, recursion desired
    // 0x80 is recursion available; 0x83 adds response code 3, name error.
    out[3] = name_error ? 0x83 : 0x80;
    out[4] = 0;
    // The question count is set to 1, matching the one copied question.
    out[5] = 1;
    out[6] = 0;
    // The answer count is the number of texts, or 0 for a name error.
    out[7] = name_error ? 0 : static_cast<std::uint8_t>(texts.size());
    // No authority or additional records.
    for (std::size_t i = 8; i < 12; ++i) out[i] = 0;
    if (name_error) return out;
    for (const auto& text : texts) {
        std::vector<std::uint8_t> data;
        // Each text is split into character-strings of at most 255 bytes. An empty text still gets
        // one zero-length string. Example: 300 'a's become strings of 255 and 45, giving 302 bytes
        // of data.
        for (std::size_t pos = 0; pos < text.size() || (pos == 0 && text.empty()); pos += 255) {
            const std::string part = text.substr(pos, 255);
            data.push_back(static_cast<std::uint8_t>(part.size()));
            data.insert(data.end(), part.begin(), part.end());
            if (text.empty()) break;
        }
        // The name is a pointer to offset 12 (the question's name), followed by type 16 (TXT),
        // class 1, a TTL of 60 seconds and the big-endian data length.
        const std::uint8_t header[] = {0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C,
                                       static_cast<std::uint8_t>(data.size() >> 8),
                                       static_cast<std::uint8_t>(data.size() & 0xFF)};
        out.insert(out.end(), std::begin(header), std::end(header));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

DnsStandin::DnsStandin(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    // Binding to port 0 lets the system choose; getsockname then reads the chosen port back.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("DNS stand-in could not bind");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, so fd_, port_ and behaviour_ are set before serve runs.
    thread_ = std::thread([this] { serve(); });
}

DnsStandin::~DnsStandin() {
    // serve sees the flag within one 50 ms poll. The socket is closed only after the join, so the
    // thread never uses a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void DnsStandin::set_behaviour(Behaviour behaviour) {
    std::lock_guard lock(lock_);
    behaviour_ = std::move(behaviour);
}

void DnsStandin::serve() {
    std::uint8_t buffer[1500];
    while (!stop_) {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        // The timeout lets the loop recheck stop_; timeouts and poll errors just loop.
        if (::poll(&ready, 1, 50) <= 0) continue;
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        // Datagrams shorter than a DNS header are neither counted nor answered.
        if (n < 12) continue;
        // Counted even when silent, so tests can see that a silent resolver was asked.
        queries_ += 1;
        Behaviour b;
        {
            std::lock_guard lock(lock_);
            // Copied under the lock so set_behaviour can run concurrently while each datagram uses
            // one consistent behaviour.
            b = behaviour_;
        }
        if (b.silent) continue;
        const std::vector<std::uint8_t> query(buffer, buffer + n);
        auto reply = dns_txt_answer(query, b.texts, b.name_error);
        const auto send = [&](const std::vector<std::uint8_t>& packet) {
            ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
        };
        if (b.foreign_id_first || b.only_foreign_id) {
            auto foreign = dns_txt_answer(query, {"y"});
            // Changes the low byte of the id, for example 0x1234 to 0x126E, so the packet does not
            // match the query; it is sent before the real reply.
            foreign[1] ^= 0x5A;
            send(foreign);
        }
        // With only_foreign_id, the matching reply is never sent.
        if (!b.only_foreign_id) send(reply);
    }
}

TestSigner::TestSigner() {
    // A fresh key pair for each object; the text forms are kept in public members.
    const auto pair = minisign::generate_key_pair();
    public_key = minisign::public_key_text(pair.public_key);
    secret_key = minisign::secret_key_text(pair.secret_key);
}

std::string TestSigner::sign(const std::vector<std::uint8_t>& bytes) const {
    const auto key = minisign::parse_secret_key(secret_key);
    auto signature = minisign::sign(*key, bytes, "file:libcorvane.so");
    // A failed signing throws runtime_error carrying the library's message.
    if (!signature.ok()) throw std::runtime_error(signature.error());
    return *signature;
}

std::uint16_t unused_tcp_port() {
    httplib::Server closed;
    // The server binds and is then destroyed, freeing the port; another process may still take it
    // before the test uses it.
    return static_cast<std::uint16_t>(closed.bind_to_any_port("127.0.0.1"));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // Parent folders are created first; an existing file is overwritten.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string read_text(const std::filesystem::path& path) {
    const auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvra-sdk-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place inside pattern's buffer, so path_ gets the name that
    // was actually created.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; failures are ignored.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kelvra::sdk::testing
