// Redirects that never lead a request out of TLS, the one rule of every libcurl request that follows them: at
// most 5, each to an https address, and a POST stays a POST with its body whatever the redirect's status (turned
// into a GET, it would be answered without its body ever arriving). A redirect anywhere else ends the transfer
// unfollowed. Only for callers that link libcurl themselves.
#pragma once

#include <curl/curl.h>

#include <optional>

namespace base {

inline constexpr long kMaxRedirects = 5;

inline void follow_https_redirects(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
}

// The status of the redirect a transfer ended at because it led away from https; none for any other outcome.
inline std::optional<long> redirect_away_from_https(CURL* curl, CURLcode code) {
    if (code != CURLE_UNSUPPORTED_PROTOCOL) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status >= 400) return std::nullopt;
    return status;
}

}  // namespace base
