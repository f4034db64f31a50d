/*
 * Uploads queued analytics events in batches over HTTP with libcurl, either from a long-running
 * sender thread or once at exit. send_batches holds the analytics send lock and takes up to
 * kBatchSize events from the queue. It posts them through an UploadAgent and drops them only after
 * a 2xx answer or a 4xx that a retry cannot change. analytics_sender repeats this on a timer, with
 * growing back-off after failures, and flush_analytics makes a last attempt bounded by a deadline.
 * CurlAgent and RealSenderClock are the real implementations of the UploadAgent and SenderClock
 * interfaces.
 */
#include "kelvra/analytics/sender.hpp"

#include "kelvra/thread_name.hpp"
#include "base/https_redirects.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvra {

namespace {

// Back-off in minutes, indexed by the count of earlier consecutive failures; counts past the end
// stay at 60.
constexpr std::array<long, 6> kBackoffMinutes = {1, 2, 5, 15, 30, 60};

// The answer's body is never needed: the first byte of it ends the transfer, after the status has arrived.
std::size_t refuse_body(char*, std::size_t, std::size_t, void*) { return 0; }

class CurlAgent final : public UploadAgent {
public:
    // With `end` set, each request may use only the time left until it, and `limit` is ignored;
    // without it, every request gets `limit`. curl's global setup runs once per process, when the
    // first agent is built.
    CurlAgent(std::chrono::milliseconds limit, std::optional<std::chrono::steady_clock::time_point> end,
              std::string authorities)
        : limit_(limit), end_(end), authorities_(std::move(authorities)) {
        static std::once_flag global_init;
        std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    // Returns the HTTP status of the answer, or nullopt when the deadline has passed, curl cannot
    // start or no answer arrived.
    std::optional<long> post(const std::string& url, const std::string& body) override {
        std::chrono::milliseconds limit = limit_;
        if (end_) {
            limit = std::chrono::duration_cast<std::chrono::milliseconds>(*end_ - std::chrono::steady_clock::now());
            if (limit.count() <= 0) return std::nullopt;
        }
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return std::nullopt;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        // An empty Expect header stops curl from waiting for a 100-continue before it sends the
        // body.
        headers = curl_slist_append(headers, "Expect:");
        const std::string agent(kAnalyticsUserAgent);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // An ingest that moved (or upgrades http to https) gets the same POST at its https address.
        base::follow_https_redirects(curl);
        if (!authorities_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, authorities_.c_str());
        // Together these keep any proxy, including one named in the environment, out of the
        // connection.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        // Stops curl from using signals for its timeouts.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // Clamped to at least 1 ms because 0 would tell curl never to time out.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(limit.count(), 1)));
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // curl does not copy the body with this option, so `body` must stay alive until the
        // perform below returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, refuse_body);
        const CURLcode result = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // A refused body still carries the status; any other failure means no answer.
        if ((result == CURLE_OK || result == CURLE_WRITE_ERROR) && status >= 100) return status;
        return std::nullopt;
    }

private:
    std::chrono::milliseconds limit_;
    std::optional<std::chrono::steady_clock::time_point> end_;
    std::string authorities_;
};

class RealSenderClock final : public SenderClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    // Always returns true, so the sender loop only ends with the process.
    bool wait(Analytics& analytics, std::chrono::milliseconds limit) override {
        analytics.wait_for_wake(limit);
        return true;
    }
};

// Only a 2xx answer delivered the batch: a redirect that was not followed (to an address that is not https,
// one too many, one without a target) did not.
bool delivered(long status) { return status >= 200 && status <= 299; }
// 4xx answers other than 408 and 429 will not succeed on resend, so their batch is dropped; 408
// and 429 are retried like server errors.
bool rejected_for_good(long status) { return status >= 400 && status <= 499 && status != 408 && status != 429; }

}  // namespace

std::unique_ptr<UploadAgent> upload_agent(std::chrono::milliseconds limit, std::string authorities) {
    return std::make_unique<CurlAgent>(limit, std::nullopt, std::move(authorities));
}

std::unique_ptr<UploadAgent> upload_agent_until(std::chrono::steady_clock::time_point end) {
    return std::make_unique<CurlAgent>(std::chrono::milliseconds(0), end, std::string());
}

// Returns failure at once when another caller holds the send lock. Each pass takes the oldest
// events, up to kBatchSize, inside with_queue and posts them outside it. A batch is removed after
// delivery or a lasting rejection; any other answer, or none, stops with failure and keeps the
// batch queued. The result is sent when at least one batch was delivered. It is idle when the
// queue was empty or only rejected batches were removed.
SendResult send_batches(Analytics& analytics, UploadAgent& agent) {
    std::unique_lock guard = analytics.try_lock_send();
    if (!guard.owns_lock()) return SendResult::failure;
    const std::string url = analytics.host + "/batch/";
    bool any_sent = false;
    for (;;) {
        std::size_t n = 0;
        const std::string body = analytics.with_queue([&](EventQueue& queue) {
            n = std::min(queue.events.size(), kBatchSize);
            return n == 0 ? std::string() : batch_body(analytics.project_key, queue.events, n);
        });
        if (n == 0) return any_sent ? SendResult::sent : SendResult::idle;
        const std::optional<long> status = agent.post(url, body);
        if (status && delivered(*status)) {
            analytics.with_queue([n](EventQueue& queue) { drop_sent(queue, n); });
            any_sent = true;
        } else if (status && rejected_for_good(*status)) {
            analytics.with_queue([n](EventQueue& queue) { drop_sent(queue, n); });
        } else {
            return SendResult::failure;
        }
    }
}

// Example: 0 earlier failures wait 1 minute, 3 wait 15, and 5 or more wait 60.
std::chrono::minutes backoff_wait(std::size_t failures) {
    return std::chrono::minutes(kBackoffMinutes[std::min(failures, kBackoffMinutes.size() - 1)]);
}

// The first round waits kFirstSendWait. Counters are queued at most once per kCountersInterval,
// before the send, so they go out in the same round. A failure waits backoff_wait of the failures
// so far and then counts one more, so the third failure in a row waits 5 minutes. Any other result
// resets the wait to kSendInterval, and the queue is saved after every round.
void analytics_sender(Analytics& analytics, UploadAgent& agent, SenderClock& clock) {
    auto last_counters = clock.now();
    std::chrono::milliseconds wait = kFirstSendWait;
    std::size_t failures = 0;
    while (clock.wait(analytics, wait)) {
        if (clock.now() - last_counters >= kCountersInterval) {
            analytics.report_counters();
            last_counters = clock.now();
        }
        if (send_batches(analytics, agent) == SendResult::failure) {
            wait = backoff_wait(failures);
            ++failures;
        } else {
            wait = kSendInterval;
            failures = 0;
        }
        analytics.save_queue();
    }
}

void analytics_sender_main(Analytics& analytics) {
    set_thread_name("kelvra-analytics");
    std::unique_ptr<UploadAgent> agent = upload_agent(kSenderRequestLimit);
    RealSenderClock clock;
    analytics_sender(analytics, *agent, clock);
}

// Counters are queued first so the last send includes them. The send lock is polled every
// kFlushStep until the deadline so that a send already running can finish. It is then released at
// once because send_batches takes it again itself.
void flush_analytics(Analytics& analytics, std::chrono::milliseconds deadline) {
    using std::chrono::steady_clock;
    analytics.report_counters();
    const steady_clock::time_point end = steady_clock::now() + deadline;
    std::unique_lock guard = analytics.try_lock_send();
    while (!guard.owns_lock() && steady_clock::now() < end) {
        std::this_thread::sleep_for(kFlushStep);
        guard = analytics.try_lock_send();
    }
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::max(end - steady_clock::now(), steady_clock::duration::zero()));
    if (guard.owns_lock()) guard.unlock();
    // A final send is tried only if at least kFlushFloor is left; the queue and state are saved
    // either way.
    if (remaining >= kFlushFloor) {
        // Every request ends by the deadline, so a slow service cannot stretch the exit past it.
        std::unique_ptr<UploadAgent> agent = upload_agent_until(end);
        (void)send_batches(analytics, *agent);
    }
    analytics.save_queue();
    analytics.save_state();
}

}  // namespace kelvra
