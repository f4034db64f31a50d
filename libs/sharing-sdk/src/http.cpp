/*
 * Runs the SDK's HTTP requests through libcurl, one easy handle per request, with a process-wide
 * share of TLS sessions and name lookups created on first use. Bodies are collected up to the
 * request's max_body, and a cut body still counts as an answer. http_agent requires TLS in
 * libcurl; local_agent does not, and it follows no redirects. fetch_body and http_error_text turn
 * failures and error statuses into "<url>: ..." texts.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/https_redirects.hpp"
#include "text.hpp"

namespace kelvra::sdk {
namespace {

struct Transfer {
    std::string body;
    std::size_t max_body;
    // Set when the body hit max_body, so send can tell its own stop from a real write failure.
    bool cut = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // body never exceeds max_body, so room can't underflow. With max_body 10, 8 bytes held and a
    // 5-byte chunk, 2 bytes are appended and 0 is returned, which libcurl reports as
    // CURLE_WRITE_ERROR.
    const std::size_t room = transfer.max_body - transfer.body.size();
    if (bytes > room) {
        transfer.body.append(data, room);
        transfer.cut = true;
        return 0;  // ends the transfer; the body is kept as cut
    }
    transfer.body.append(data, bytes);
    return bytes;
}

// The process's one TLS set-up: libcurl's global state and a share of TLS sessions and name lookups.
struct Shared {
    bool tls = false;
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by curl_lock_data.
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

Shared& shared() {
    static Shared* const instance = [] {
        auto* s = new Shared;  // lives for the process; requests may run on threads that outlive main
        // If the global set-up fails, tls stays false and share stays null. http_agent then
        // refuses, and local requests run without the share.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return s;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        // TLS counts only when libcurl reports both the SSL feature and a TLS library version.
        s->tls = info != nullptr && info->ssl_version != nullptr && (info->features & CURL_VERSION_SSL) != 0;
        s->share = curl_share_init();
        if (s->share != nullptr) {
            curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, lock_share);
            curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
            curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
            curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
        return s;
    }();
    return *instance;
}

}  // namespace

HttpResult HttpAgent::send(const HttpRequest& request) const {
    Shared& s = shared();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return base::Error{"couldn't create an HTTP request"};
    CURL* h = curl.get();
    const std::string url(request.url);
    Transfer transfer{.body = {}, .max_body = request.max_body};
    // Zeroed, so an empty text shows that libcurl wrote no message.
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    if (!request.content_type.empty()) {
        headers = curl_slist_append(headers, ("Content-Type: " + std::string(request.content_type)).c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, as needed when requests run on several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit_.count()));
    // Other schemes are refused.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // An answer never leads a request out of TLS: redirects are followed to https addresses only (https to
    // http is refused, as the updater refuses it), and the local service's requests follow none.
    if (follow_redirects_) base::follow_https_redirects(h);
    if (!authorities_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, authorities_.c_str());
    // Local addresses never go through a proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (s.share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, s.share);
    if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        // The size is given explicitly, so the body may contain zero bytes. libcurl reads it from
        // request.body during the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        const std::string method(request.method);
        // libcurl copies string options, so method may end with this block.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode code = curl_easy_perform(h);
    if (const std::optional<long> status = base::redirect_away_from_https(h, code)) {
        return base::Error{"redirected (HTTP " + std::to_string(*status) + ") away from https, not followed"};
    }
    // The write error raised by on_body's cut is not a failure, and the cut body is returned.
    // libcurl's own message is preferred over the code's generic text.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.cut)) {
        return base::Error{error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code))};
    }
    HttpAnswer answer;
    // Error statuses are answers here; fetch_body is where 400 and above become errors.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(transfer.body);
    return answer;
}

base::Result<HttpAgent> http_agent(std::chrono::seconds time_limit) {
    if (!shared().tls) return base::Error{"TLS is not available on this system"};
    return HttpAgent(time_limit);
}

HttpAgent local_agent(std::chrono::milliseconds time_limit) {
    // Called only to run libcurl's global set-up before any handle is created.
    shared();
    return HttpAgent(time_limit, false);
}

base::Result<std::string> fetch_body(const HttpAgent& agent, const std::string& url, std::size_t max_body) {
    auto answer = agent.get(url, max_body);
    if (!answer.ok()) return base::Error{http_error_text(url, answer.error())};
    // Statuses below 400 give the body.
    if (answer->status >= 400) return base::Error{http_error_text(url, *answer)};
    return std::move(answer->body);
}

std::string http_error_text(std::string_view url, std::string_view failure) {
    return std::string(url) + ": " + std::string(failure);
}

std::string http_error_text(std::string_view url, const HttpAnswer& answer) {
    const std::string body = lossy_utf8(answer.body);
    // At most the first 300 characters of the body follow the status, as in "u: HTTP 503 busy".
    return std::string(url) + ": HTTP " + std::to_string(answer.status) + " " +
           std::string(first_characters(body, 300));
}

}  // namespace kelvra::sdk
