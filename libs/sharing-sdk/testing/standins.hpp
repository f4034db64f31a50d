// Stand-ins of the maker's servers for the SDK's tests, all on 127.0.0.1 with ports of the system's choice:
// the library download location, the consent API and a DNS resolver.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kelvra::sdk::testing {

// An HTTP server on 127.0.0.1 running on a thread of its own from construction to destruction.
class HttpStandin {
public:
    HttpStandin();
    virtual ~HttpStandin();
    HttpStandin(const HttpStandin&) = delete;
    HttpStandin& operator=(const HttpStandin&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", the form a domain takes in the configuration.
    std::string host() const;
    std::string url(const std::string& path = "") const;

protected:
    httplib::Server& server() { return *server_; }
    void start();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// The download location: files by path, each request counted. A path can redirect elsewhere, and requests
// for a held path wait until it is let go (a slow download); held with `only_one`, one request waits and the
// others that come meanwhile are answered at once.
class DownloadStandin : public HttpStandin {
public:
    DownloadStandin();
    ~DownloadStandin() override;
    void put(const std::string& path, std::string body, int status = 200);
    void redirect(const std::string& path, std::string location, int status = 302);
    void remove(const std::string& path);
    int requests(const std::string& path) const;
    void hold(const std::string& path, bool only_one = false);
    // Waits (at most `limit`) until a request for the held path is waiting; whether one is.
    bool wait_for_held_request(std::chrono::milliseconds limit);
    void let_go();

private:
    struct File {
        std::string body;
        int status = 200;
        std::string location;
    };
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, File> files_;
    std::map<std::string, int> counts_;
    std::optional<std::string> held_;
    bool hold_only_one_ = false;
    int waiting_ = 0;
};

// The consent API at /v2/consent: records each request and answers as told.
class ConsentStandin : public HttpStandin {
public:
    struct Received {
        std::string query;    // the raw query text after "?"
        std::string apikey;   // decoded
        std::string content_type;
        std::string body;
    };
    ConsentStandin();
    void answer_with(int status, std::string body);
    std::vector<Received> received() const;

private:
    mutable std::mutex lock_;
    int status_ = 200;
    std::string body_ = R"({"success":true})";
    std::vector<Received> received_;
};

// A DNS resolver on UDP 127.0.0.1. Each query is answered with the configured TXT texts or name error; it can
// first send an answer with a foreign id, or stay silent.
class DnsStandin {
public:
    struct Behaviour {
        std::vector<std::string> texts;
        bool name_error = false;
        bool silent = false;
        bool foreign_id_first = false;
        bool only_foreign_id = false;
    };
    explicit DnsStandin(Behaviour behaviour);
    ~DnsStandin();
    DnsStandin(const DnsStandin&) = delete;
    DnsStandin& operator=(const DnsStandin&) = delete;

    std::uint16_t port() const { return port_; }
    int queries() const { return queries_.load(); }
    void set_behaviour(Behaviour behaviour);

private:
    void serve();
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::mutex lock_;
    Behaviour behaviour_;
    std::thread thread_;
};

inline DnsStandin::Behaviour answers(std::vector<std::string> texts) {
    DnsStandin::Behaviour b;
    b.texts = std::move(texts);
    return b;
}
inline DnsStandin::Behaviour name_error() {
    DnsStandin::Behaviour b;
    b.name_error = true;
    return b;
}
inline DnsStandin::Behaviour silence() {
    DnsStandin::Behaviour b;
    b.silent = true;
    return b;
}
inline DnsStandin::Behaviour foreign_id_then(std::vector<std::string> texts) {
    DnsStandin::Behaviour b = answers(std::move(texts));
    b.foreign_id_first = true;
    return b;
}
inline DnsStandin::Behaviour only_foreign_id() {
    DnsStandin::Behaviour b;
    b.only_foreign_id = true;
    return b;
}

// A DNS answer to `query` (whose header and question are copied) with the TXT texts, or a name error.
std::vector<std::uint8_t> dns_txt_answer(const std::vector<std::uint8_t>& query, const std::vector<std::string>& texts,
                                         bool name_error = false);

// A throw-away signing key and its public key text, for signing stand-in libraries.
struct TestSigner {
    TestSigner();
    std::string public_key;  // .pub text
    std::string sign(const std::vector<std::uint8_t>& bytes) const;  // .minisig text
    std::string secret_key;
};

// A TCP port on 127.0.0.1 that nothing listens on (it was free a moment ago).
std::uint16_t unused_tcp_port();

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// A fresh folder under the temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kelvra::sdk::testing
