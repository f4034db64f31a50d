/*
 * Tests the analytics upload path against a local HTTP or HTTPS server that records each POST to
 * /batch/ and answers from a script. Each Sender test builds an Analytics on that server's host
 * and a temporary folder, queues events, then calls send_batches, analytics_sender or
 * flush_analytics. It then checks what the server received, what stays queued and what was saved
 * to disk. SteppingClock replaces the sender's clock, so back-off and the hourly cadence are
 * checked from the waits it asks for, without real sleeps. Each test makes its own upload agent
 * with the request time limit it needs.
 */
#include "kelvra/analytics/sender.hpp"

#include "support/waits.hpp"
#include "temp_folder.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvra {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempFolder;

// The ingest service on 127.0.0.1, over http, or over https with the certificate of `keys` (made by
// make-test-ca): answers /batch/ with the scripted answers (200 once the script is used up); 0 holds the
// request until the test lets it go, as a server that never answers; kSlowOk answers 200 after a second; a
// redirect names its target.
class IngestStandIn {
public:
    // 1 is no HTTP status, so it can mark this case in the script without clashing with a real
    // answer; the handler turns it into 200 after the delay.
    static constexpr int kSlowOk = 1;  // answers 200 after a second

    // One scripted answer; a non-empty location makes it a redirect, with status as the redirect
    // code.
    struct Answer {
        int status = 200;
        std::string location;
    };

    // An empty keys path gives a plain HTTP server; otherwise server.pem and server.key in that
    // folder make it HTTPS, and scheme_ follows so host() reports the matching scheme.
    explicit IngestStandIn(const std::filesystem::path& keys = {})
        : server_(keys.empty() ? std::make_unique<httplib::Server>()
                               : std::make_unique<httplib::SSLServer>((keys / "server.pem").c_str(),
                                                                      (keys / "server.key").c_str())),
          scheme_(keys.empty() ? "http" : "https") {
        // Every request is recorded before its answer is chosen, so even a held, rejected or
        // redirected POST shows up in bodies(); with the script used up the answer stays at the
        // default 200.
        server_->Post("/batch/", [this](const httplib::Request& request, httplib::Response& response) {
            Answer answer;
            {
                std::unique_lock lock(lock_);
                bodies_.push_back(json::parse(request.body));
                user_agents_.push_back(request.get_header_value("User-Agent"));
                content_types_.push_back(request.get_header_value("Content-Type"));
                if (!script_.empty()) {
                    answer = script_.front();
                    script_.pop_front();
                }
                if (answer.status == 0) {
                    // The wait gives up the lock, so other requests and the getters go on
                    // meanwhile; only the destructor sets release_, and the handler then returns
                    // without writing an answer.
                    released_.wait(lock, [this] { return release_; });
                    return;
                }
            }
            // The sleep runs outside the lock, so a slow answer does not stop other requests from
            // being recorded.
            if (answer.status == kSlowOk) {
                std::this_thread::sleep_for(1s);  // a service that answers, slowly
                answer.status = 200;
            }
            if (!answer.location.empty()) {
                response.set_redirect(answer.location, answer.status);
                return;
            }
            response.status = answer.status;
            if (endless_body_) {
                // A body without end, sent from one small buffer until the client hangs up: a client that read
                // it would never finish.
                response.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
                    // 64 << 10 is 65536 bytes; the provider writes the same buffer on each call,
                    // and the stream ends only when a write fails because the client has gone.
                    static const std::string chunk(64 << 10, 'x');
                    return sink.write(chunk.data(), chunk.size());
                });
                return;
            }
            response.set_content("{\"status\": 1}", "application/json");
        });
        // Binding to any free port on the loopback address lets tests run side by side; the chosen
        // port goes into host().
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop before the loop runs would be lost (the loop would then never end), and this version of the
        // library has no notice of readiness, so its running flag is watched.
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    // release_ is set and signalled before stop, so any request held by a 0 answer returns before
    // the server is stopped and its thread joined.
    ~IngestStandIn() {
        {
            std::lock_guard lock(lock_);
            release_ = true;
        }
        released_.notify_all();
        server_->stop();
        thread_.join();
    }

    std::string host() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    // Each status becomes an Answer without a location; answers are taken in order, one per
    // request, and carry over into later sends until used.
    void script(std::initializer_list<int> statuses) {
        std::lock_guard lock(lock_);
        for (const int status : statuses) script_.push_back({status, {}});
    }
    void script(Answer answer) {
        std::lock_guard lock(lock_);
        script_.push_back(std::move(answer));
    }
    void endless_body() { endless_body_ = true; }
    // Each getter returns a copy taken under the lock, so the test can read it while the server
    // thread may still be adding to it.
    std::vector<json> bodies() {
        std::lock_guard lock(lock_);
        return bodies_;
    }
    std::vector<std::string> user_agents() {
        std::lock_guard lock(lock_);
        return user_agents_;
    }
    std::vector<std::string> content_types() {
        std::lock_guard lock(lock_);
        return content_types_;
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable released_;
    bool release_ = false;
    // Atomic because the handler reads it on a server thread while the test sets it.
    std::atomic<bool> endless_body_{false};
    std::deque<Answer> script_;
    std::vector<json> bodies_;
    std::vector<std::string> user_agents_;
    std::vector<std::string> content_types_;
};

// Records the sender's waits and moves its clock on by each, without sleeping.
class SteppingClock final : public SenderClock {
public:
    explicit SteppingClock(std::size_t waits) : left_(waits) {}
    std::chrono::steady_clock::time_point now() override { return now_; }
    // Each call uses up one of the waits given at construction, records the limit and moves now()
    // on by it; once none are left it returns false, which is what lets analytics_sender return in
    // these tests.
    bool wait(Analytics&, std::chrono::milliseconds limit) override {
        if (left_ == 0) return false;
        --left_;
        waits.push_back(limit);
        now_ += limit;
        return true;
    }
    std::vector<std::chrono::milliseconds> waits;

private:
    std::size_t left_;
    std::chrono::steady_clock::time_point now_{};
};

class Sender : public ::testing::Test {
protected:
    // The key passed here is "phc_key", which BatchesOfTwoHundredWithKeyAndUserAgent expects as
    // api_key in each body.
    Sender() : analytics_(ingest_.host(), "install-1", folder_.path(), "phc_key", EventQueue{}, json::object(), {}) {}

    // Event i carries {"i": i} as its properties, so tests can check that batches keep queue
    // order.
    void queue(int count, std::string_view name = "tab_viewed") {
        for (int i = 0; i < count; ++i) analytics_.track_event_at(name, {{"i", i}}, std::to_string(i), {});
    }
    std::size_t queued() { return analytics_.with_queue([](const EventQueue& q) { return q.events.size(); }); }

    // Members are built in declaration order, so ingest_ and folder_ exist before the constructor
    // hands their host and path to analytics_.
    IngestStandIn ingest_;
    TempFolder folder_;
    Analytics analytics_;
};

// 450 events go out as batches of 200, 200 and 50; the last event, i = 449, is index 49 of the
// third batch, and the queue ends empty.
TEST_F(Sender, BatchesOfTwoHundredWithKeyAndUserAgent) {
    queue(450);
    const auto agent = upload_agent(5s);
    EXPECT_EQ(send_batches(analytics_, *agent), SendResult::sent);
    const std::vector<json> bodies = ingest_.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0]["api_key"], "phc_key");
    EXPECT_EQ(bodies[0]["batch"].size(), 200u);
    EXPECT_EQ(bodies[1]["batch"].size(), 200u);
    EXPECT_EQ(bodies[2]["batch"].size(), 50u);
    EXPECT_EQ(bodies[0]["batch"][0]["properties"]["i"], 0);
    EXPECT_EQ(bodies[2]["batch"][49]["properties"]["i"], 449);
    EXPECT_EQ(ingest_.user_agents()[0], "kelvra-linux/0.3.1");
    EXPECT_EQ(ingest_.content_types()[0], "application/json");
    EXPECT_EQ(queued(), 0u);
}

// With nothing queued the cycle reports idle and no request reaches the server.
TEST_F(Sender, EmptyQueueMakesNoRequest) {
    const auto agent = upload_agent(5s);
    EXPECT_EQ(send_batches(analytics_, *agent), SendResult::idle);
    EXPECT_TRUE(ingest_.bodies().empty());
}

// 250 events make batches of 200 and 50: the first is answered 400 and dropped, the second is
// accepted, so the run counts as sent. A lone batch rejected with 422 empties the queue too, but
// reports idle.
TEST_F(Sender, RejectedBatchIsDroppedAndTheRunGoesOn) {
    queue(250);
    ingest_.script({400});
    const auto agent = upload_agent(5s);
    EXPECT_EQ(send_batches(analytics_, *agent), SendResult::sent);  // the second batch was accepted
    EXPECT_EQ(queued(), 0u);

    queue(10);
    ingest_.script({422});
    EXPECT_EQ(send_batches(analytics_, *agent), SendResult::idle);  // rejected, nothing accepted
    EXPECT_EQ(queued(), 0u);
}

// Retryable statuses, a connection dropped unanswered and a refused connection all end in failure
// with every event still queued.
TEST_F(Sender, RetryAnswersAndNoAnswerKeepTheBatch) {
    queue(3);
    const auto agent = upload_agent(5s);
    for (int status : {429, 408, 503, 500}) {
        ingest_.script({status});
        EXPECT_EQ(send_batches(analytics_, *agent), SendResult::failure) << status;
        EXPECT_EQ(queued(), 3u) << status;
    }
    // A server that takes the connection and drops it unanswered.
    {
        // The address leaves the port at 0, so bind picks a free one, and getsockname reads it
        // back for the URL.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // The thread waits for a pending connection, then accepts and closes it at once, so the
        // request gets no answer.
        std::thread dropper([listener] {
            if (!dayglass::testing::readable_within(listener)) {
                ADD_FAILURE() << "the sender did not connect within "
                              << dayglass::testing::limit_text(dayglass::testing::kPatience);
                return;
            }
            ::close(::accept(listener, nullptr, nullptr));
        });
        Analytics dropped("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "i", folder_.path(), "k",
                          EventQueue{}, json::object(), {});
        dropped.track_event_at("a", nullptr, "d", {});
        EXPECT_EQ(send_batches(dropped, *agent), SendResult::failure);
        EXPECT_EQ(dropped.with_queue([](const EventQueue& q) { return q.events.size(); }), 1u);
        dropper.join();
        ::close(listener);
    }
    // Nobody listening: no answer at all.
    Analytics unreachable("http://127.0.0.1:1", "i", folder_.path(), "k", EventQueue{}, json::object(), {});
    unreachable.track_event_at("a", nullptr, "d", {});
    EXPECT_EQ(send_batches(unreachable, *agent), SendResult::failure);
    EXPECT_EQ(unreachable.with_queue([](const EventQueue& q) { return q.events.size(); }), 1u);
}

// What one cycle leaves for each kind of answer, redirects included: they are followed to https only, with
// the same POST, and one that is not followed delivered nothing.
TEST_F(Sender, EachAnswerLeavesTheQueueAndTheCycleResultItCalls) {
    // MAKE_TEST_CA writes a CA and a server certificate into keys; moved serves HTTPS with them,
    // and the agent trusts ca.pem.
    const TempFolder keys;
    ASSERT_EQ(std::system((std::string(MAKE_TEST_CA) + " '" + keys.path().string() + "'").c_str()), 0);
    IngestStandIn moved(keys.path());  // where a redirect to https leads: answers 200
    const std::string to_https = moved.host() + "/batch/";
    const std::string to_http = ingest_.host() + "/batch/";
    // queued is what stays after one cycle of 3 events; moved_bodies is how many POSTs reach the
    // HTTPS server in that cycle.
    struct Case {
        const char* name;
        IngestStandIn::Answer answer;
        std::size_t queued;
        SendResult result;
        std::size_t moved_bodies;
    };
    const std::vector<Case> cases = {
        {"200", {200, {}}, 0, SendResult::sent, 0},
        {"204", {204, {}}, 0, SendResult::sent, 0},
        {"301 to https, then 200", {301, to_https}, 0, SendResult::sent, 1},
        {"308 to https, then 200", {308, to_https}, 0, SendResult::sent, 1},
        {"302 to http", {302, to_http}, 3, SendResult::failure, 0},
        {"400", {400, {}}, 0, SendResult::idle, 0},
        {"408", {408, {}}, 3, SendResult::failure, 0},
        {"429", {429, {}}, 3, SendResult::failure, 0},
        {"503", {503, {}}, 3, SendResult::failure, 0},
    };
    const auto agent = upload_agent(5s, (keys / "ca.pem").string());
    std::size_t moved_before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty queue, so events kept by a failing case do not carry into
        // the next one.
        analytics_.with_queue([](EventQueue& q) { drop_sent(q, q.events.size()); });
        queue(3);
        const std::size_t asked_before = ingest_.bodies().size();
        ingest_.script(c.answer);
        EXPECT_EQ(send_batches(analytics_, *agent), c.result);
        EXPECT_EQ(queued(), c.queued);
        // One request to the ingest itself: a redirect to http is not followed there.
        const std::vector<json> asked = ingest_.bodies();
        // The 302 target is this same server, so a followed redirect would show up here as two new
        // bodies instead of one.
        ASSERT_EQ(asked.size(), asked_before + 1);
        const std::vector<json> moved_bodies = moved.bodies();
        ASSERT_EQ(moved_bodies.size(), moved_before + c.moved_bodies);
        if (c.moved_bodies == 1) {
            EXPECT_EQ(moved_bodies.back(), asked.back());  // the same POST, body and all
        }
        moved_before = moved_bodies.size();
    }
}

// The 0 answer holds the request until teardown; with a 300 ms limit the send fails well within 10
// s, and both events stay queued.
TEST_F(Sender, HangingServerCostsTheRequestLimitOnly) {
    queue(2);
    ingest_.script({0});
    const auto agent = upload_agent(300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_batches(analytics_, *agent), SendResult::failure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(queued(), 2u);
}

TEST_F(Sender, HugeAnswerBodyIsNotRead) {
    queue(1);
    ingest_.endless_body();
    // Reading the answer would run into this limit; the status alone ends the request long before it.
    const auto agent = upload_agent(60s);
    EXPECT_EQ(send_batches(analytics_, *agent), SendResult::sent);
    EXPECT_EQ(queued(), 0u);
}

// The test holds the send lock, so send_batches returns failure at once, without waiting and
// without a request.
TEST_F(Sender, ARunningUploadMakesAnotherFailWithoutWaiting) {
    queue(1);
    std::unique_lock guard = analytics_.try_lock_send();
    const auto agent = upload_agent(5s);
    EXPECT_EQ(send_batches(analytics_, *agent), SendResult::failure);
    EXPECT_TRUE(ingest_.bodies().empty());
}

// Eight scripted answers over nine allowed waits: 10 s before the first try, then 1, 2, 5, 15, 30,
// 60 and 60 minutes after the seven failures, the step staying at an hour, and 60 s after the 200.
// The next wait returns false and ends the sender, with an empty queue saved.
TEST_F(Sender, BackOffAfterFailuresAndBackToTheMinuteAfterSuccess) {
    queue(1);
    ingest_.script({503, 429, 503, 503, 503, 503, 503, 200});
    const auto agent = upload_agent(5s);
    SteppingClock clock(9);
    analytics_sender(analytics_, *agent, clock);
    using std::chrono::milliseconds;
    using std::chrono::minutes;
    const std::vector<milliseconds> expected = {10s,        minutes(1),  minutes(2),  minutes(5), minutes(15),
                                                minutes(30), minutes(60), minutes(60), 60s};
    EXPECT_EQ(clock.waits, expected);
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(json::parse(read_bytes(folder_ / "analytics-queue.json")), json::array());
}

// Waits are 10 s, then 60 s each: 61 waits make 3610 s, the first total past an hour. The counter
// then goes out as one event named retries with count 4; nothing else is queued, so it is the only
// request.
TEST_F(Sender, HourlyCountersRideWithTheCadence) {
    analytics_.add_counter("retries", 4);
    const auto agent = upload_agent(5s);
    SteppingClock clock(61);  // 10 s, then 60 s waits: the hour passes at the 61st wait
    analytics_sender(analytics_, *agent, clock);
    const std::vector<json> bodies = ingest_.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["batch"][0]["event"], "retries");
    EXPECT_EQ(bodies[0]["batch"][0]["properties"]["count"], 4);
}

// Five events fit in one batch; after sending, the queue file holds an empty array and the state
// file exists.
TEST_F(Sender, ExitFlushSendsThenSavesQueueAndState) {
    queue(5);
    flush_analytics(analytics_, 1500ms);
    EXPECT_EQ(ingest_.bodies().size(), 1u);
    EXPECT_EQ(json::parse(read_bytes(folder_ / "analytics-queue.json")), json::array());
    EXPECT_TRUE(std::filesystem::exists(folder_ / "analytics-state.json"));
}

// 600 events are three batches of 200, each answered after a second; with 1200 ms at most one
// batch gets through, and the saved queue file holds exactly what is still queued.
TEST_F(Sender, ExitFlushEndsByItsDeadlineEvenWhenEveryAnswerIsSlow) {
    queue(600);  // three batches
    ingest_.script({IngestStandIn::kSlowOk, IngestStandIn::kSlowOk, IngestStandIn::kSlowOk});
    const auto start = std::chrono::steady_clock::now();
    flush_analytics(analytics_, 1200ms);
    // Three slow answers would take 3 s; the run stops when the deadline leaves no time for the next one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_GE(queued(), 400u);
    EXPECT_EQ(json::parse(read_bytes(folder_ / "analytics-queue.json")).size(), queued());
}

// The held send lock stands for an upload still running; the flush gives up without a request but
// still writes the queue and state files.
TEST_F(Sender, ExitFlushStartsNoUploadWhenTooLittleTimeIsLeft) {
    queue(5);
    std::unique_lock guard = analytics_.try_lock_send();  // an upload that outlasts the deadline
    const auto start = std::chrono::steady_clock::now();
    flush_analytics(analytics_, 250ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(ingest_.bodies().empty());
    EXPECT_EQ(json::parse(read_bytes(folder_ / "analytics-queue.json")).size(), 5u);  // still saved
    EXPECT_TRUE(std::filesystem::exists(folder_ / "analytics-state.json"));
}

}  // namespace
}  // namespace kelvra
