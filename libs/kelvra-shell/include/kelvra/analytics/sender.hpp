// Delivery of the queued events: the HTTP agent, one upload run, the sender thread's loop with its cadence
// and back-off, and the time-boxed delivery before the process ends.
#pragma once

#include "kelvra/analytics/pipeline.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra {

inline constexpr std::size_t kBatchSize = 200;
inline constexpr std::chrono::milliseconds kSenderRequestLimit{15'000};
inline constexpr std::chrono::milliseconds kFirstSendWait{10'000};
inline constexpr std::chrono::milliseconds kSendInterval{60'000};
inline constexpr std::chrono::seconds kCountersInterval{3600};
inline constexpr std::chrono::milliseconds kFlushStep{20};
inline constexpr std::chrono::milliseconds kFlushFloor{200};
// "kelvra-linux/0.3.1": the library name and version the super properties carry.
inline constexpr std::string_view kAnalyticsUserAgent = "kelvra-linux/0.3.1";

// Posts one JSON body; the answer's HTTP status, or none when no answer came (connection, TLS or time-out).
class UploadAgent {
public:
    virtual ~UploadAgent() = default;
    virtual std::optional<long> post(const std::string& url, const std::string& body) = 0;
};

// libcurl with a whole-request limit, no proxy, the User-Agent above and the answer's body never read.
// Redirects are followed to https addresses only, at most 5, with the same POST. `authorities`, for tests:
// trust only the certificate authorities of this PEM file.
std::unique_ptr<UploadAgent> upload_agent(std::chrono::milliseconds limit, std::string authorities = {});
// The same, but every request is limited to the time left until `end`; none is made once it has passed.
std::unique_ptr<UploadAgent> upload_agent_until(std::chrono::steady_clock::time_point end);

enum class SendResult { sent, idle, failure };

// One upload run: batches of at most 200 from the front of the queue until it is empty or an answer asks to
// retry later. A 2xx answer delivered the batch; a 4xx other than 408 and 429 rejected it for good; any other
// answer (a redirect that was not followed among them) or none keeps it. Fails at once when another upload
// is running.
SendResult send_batches(Analytics& analytics, UploadAgent& agent);

// The wait after `failures` consecutive failed cycles: 1, 2, 5, 15, 30, then 60 minutes.
std::chrono::minutes backoff_wait(std::size_t failures);

// What the sender thread waits with; tests replace it to see the waits without waiting.
class SenderClock {
public:
    virtual ~SenderClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Waits until the sender is woken or `limit` has passed; false ends the loop (tests only).
    virtual bool wait(Analytics& analytics, std::chrono::milliseconds limit) = 0;
};

// The sender thread's loop: wait, hourly counters, one upload run, the next wait, save the queue.
void analytics_sender(Analytics& analytics, UploadAgent& agent, SenderClock& clock);
// The real loop of the thread "kelvra-analytics"; never returns.
void analytics_sender_main(Analytics& analytics);

// The last delivery: counters, a wait of at most `deadline` for a running upload in 20 ms steps, then one
// upload run when at least 200 ms remain, all of whose requests end by the deadline, and the queue and state
// saved in every case.
void flush_analytics(Analytics& analytics, std::chrono::milliseconds deadline);

}  // namespace kelvra
