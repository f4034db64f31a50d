/*
 * Tests the SDK client's outward behaviour. It covers option validation and default paths, calls
 * made before initialize, query encoding, local_request and service_alive against an in-process
 * httplib server, and record_consent against ConsentStandin, including the switch to domain B.
 * configure() sets process-wide state, so the consent fixture resets it with configure({}) after
 * each test.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include "kelvra/sdk/client.hpp"
#include "kelvra/sdk/config.hpp"
#include "kelvra/sdk/native.hpp"
#include "kelvra/sdk/net.hpp"
#include "standins.hpp"

namespace kelvra::sdk {
namespace {

// Defaults are valid, so each test changes only the field it checks.
ClientOptions options(std::string key = "key-1", std::string name = "Dayglass") {
    ClientOptions o;
    o.api_key = std::move(key);
    o.device_name = std::move(name);
    o.app_version = "0.3.1";
    o.harvester_name = "Kelvra Windows utilities (dayglass)";
    return o;
}

TEST(ClientCreation, BlankKeyOrNameIsRefused) {
    // A key or name made only of whitespace counts as blank.
    EXPECT_EQ(SdkClient::create(options(" \t")).error(), "api_key cannot be empty");
    EXPECT_EQ(SdkClient::create(options("k", "  ")).error(), "device_name cannot be empty");
    const auto client = SdkClient::create(options());
    ASSERT_TRUE(client.ok());
    // Without storage_dir, the client works in the current folder and keeps its port file under
    // corvane_data there.
    EXPECT_EQ((*client)->dir(), std::filesystem::current_path());
    EXPECT_EQ((*client)->port_file(), std::filesystem::current_path() / "corvane_data" / "corvane_server_port_cpp.txt");
}

TEST(ClientWithoutService, AsksForInitializeAndShutsDownQuietly) {
    testing::TempDir temp;
    auto o = options();
    o.storage_dir = temp.path();
    auto client = *SdkClient::create(o);
    // Every service call before initialize fails with the same text.
    EXPECT_EQ(client->service_port().error(), "call initialize() first");
    EXPECT_EQ(client->start_service().error(), "call initialize() first");
    EXPECT_EQ(client->stop_service().error(), "call initialize() first");
    EXPECT_EQ(client->native_device_id().error(), "call initialize() first");
    EXPECT_FALSE(library_version().has_value());
    // Writing a port file first shows that shutdown_session removes it even though no service was
    // started.
    testing::write_text(client->port_file(), "4000");
    client->shutdown_session();
    EXPECT_TRUE(client->stop_flag()->load());
    EXPECT_FALSE(client->is_service_running());
    EXPECT_FALSE(std::filesystem::exists(client->port_file()));
}

TEST(QueryEncoding, FormAndPercentRules) {
    // In form encoding, a space becomes '+', while '+', '/', '&', '=' and '~' are percent-encoded
    // and '*' is kept. An empty value still yields "c=".
    EXPECT_EQ(form_encode({{"a", "x y"}, {"b", "1+2/3&4=5*~"}, {"c", ""}}), "a=x+y&b=1%2B2%2F3%264%3D5*%7E&c=");
    // percent_encode keeps only letters, digits and "-._~", and encodes each UTF-8 byte
    // separately, so é becomes %C3%A9.
    EXPECT_EQ(percent_encode("Ab-._~ +/\xC3\xA9"), "Ab-._~%20%2B%2F%C3%A9");
}

class LocalService : public ::testing::Test {
protected:
    httplib::Server server;
    std::thread thread;
    std::uint16_t port = 0;
    std::string last_query;
    // Atomic because the test writes it while the server thread reads it.
    std::atomic<bool> status_no_content{true};

    void SetUp() override {
        server.Get("/json", [](const httplib::Request&, httplib::Response& r) { r.set_content(R"({"current_status":1})", "application/json"); });
        server.Get("/text", [](const httplib::Request&, httplib::Response& r) { r.set_content("plain words", "text/plain"); });
        server.Get("/msg", [](const httplib::Request&, httplib::Response& r) {
            r.status = 500;
            r.set_content(R"({"msg":"broken","message":"other"})", "application/json");
        });
        server.Get("/message", [](const httplib::Request&, httplib::Response& r) {
            r.status = 409;
            r.set_content(R"({"message":"already running"})", "application/json");
        });
        server.Get("/body", [](const httplib::Request&, httplib::Response& r) {
            r.status = 503;
            r.set_content("down for now", "text/plain");
        });
        server.Get("/status", [this](const httplib::Request&, httplib::Response& r) {
            if (status_no_content) {
                r.status = 204;
                return;
            }
            r.set_content("{}", "application/json");
        });
        server.Post("/echo", [this](const httplib::Request& request, httplib::Response& r) {
            // Written on the server thread; the test reads it only after local_request has
            // returned.
            last_query = request.target;
            r.set_content("{}", "application/json");
        });
        port = static_cast<std::uint16_t>(server.bind_to_any_port("127.0.0.1"));
        // Routes are registered before listening begins; waiting for is_running keeps TearDown's
        // stop from racing the start.
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    void TearDown() override {
        server.stop();
        thread.join();
    }
};

TEST_F(LocalService, AnswersBecomeJsonOrRawAndErrorsNameThePathAndMessage) {
    // JSON bodies come back parsed, and other bodies are wrapped as {"raw": text}.
    EXPECT_EQ(*local_request("GET", port, "/json"), nlohmann::json({{"current_status", 1}}));
    EXPECT_EQ(*local_request("GET", port, "/text"), nlohmann::json({{"raw", "plain words"}}));
    // Errors read "<path>: HTTP <status> <text>". The body here holds both "msg" and "message",
    // and msg is the one chosen.
    EXPECT_EQ(local_request("GET", port, "/msg").error(), "/msg: HTTP 500 broken");
    EXPECT_EQ(local_request("GET", port, "/message").error(), "/message: HTTP 409 already running");
    // Without either field, the raw body becomes the text.
    EXPECT_EQ(local_request("GET", port, "/body").error(), "/body: HTTP 503 down for now");
    // The parameters go into the query string even on a POST, form-encoded.
    ASSERT_TRUE(local_request("POST", port, "/echo", {{"apikey", "a+b"}, {"deviceInfo", "Corvane Cpp FFI SDK Day glass"}}).ok());
    EXPECT_EQ(last_query, "/echo?apikey=a%2Bb&deviceInfo=Corvane+Cpp+FFI+SDK+Day+glass");
}

TEST_F(LocalService, AliveOnlyFor200) {
    // 204 is not alive; only a 200 answer counts.
    EXPECT_FALSE(service_alive(port));  // 204
    status_no_content = false;
    EXPECT_TRUE(service_alive(port));
}

TEST(LocalServiceGone, NoAnswerNamesThePath) {
    const std::uint16_t port = testing::unused_tcp_port();
    // Nothing listens on the port, so the connection fails, and the error still starts with the
    // path.
    const auto result = local_request("GET", port, "/status");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("/status: ", 0), 0u) << result.error();
    EXPECT_FALSE(service_alive(port));
}

class Consent : public ::testing::Test {
protected:
    testing::ConsentStandin api;
    std::shared_ptr<SdkClient> client;

    void SetUp() override {
        use_consent_url(api.url());
        // The key contains '+', '/' and '=' so that its encoding is visible in the query.
        client = *SdkClient::create(options("k+y/=secret"));
    }
    // Resets the process-wide configuration for later tests.
    void TearDown() override { configure({}); }

    // primary and b default to empty, so only the consent URL is tried.
    static void use_consent_url(const std::string& url, const std::string& primary = "", const std::string& b = "") {
        SdkConfig config;
        config.consent_api_url = url;
        config.primary_domain = primary;
        config.alternate_domain_b = b;
        configure(config);
    }
};

TEST_F(Consent, PostsTheSortedBodyWithTheEncodedKey) {
    const nlohmann::json metadata = {{"locale", "de"}, {"app", "dayglass"}, {"consentVersion", 2}};
    const auto answer = client->record_consent("dev-1", "I agree", metadata);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, nlohmann::json({{"success", true}}));
    const auto received = api.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].query, "apikey=k%2By%2F%3Dsecret");
    EXPECT_EQ(received[0].apikey, "k+y/=secret");
    EXPECT_EQ(received[0].content_type, "application/json");
    // Body keys are sorted, including those inside metadata, and action is "grant".
    EXPECT_EQ(received[0].body, R"({"action":"grant","consent_text":"I agree","device_id":"dev-1",)"
                                R"("metadata":{"app":"dayglass","consentVersion":2,"locale":"de"}})");
}

TEST_F(Consent, AnswersWithoutSuccessCountAndFalseIsRejected) {
    api.answer_with(200, R"({"recorded":1})");
    // An answer without "success" still counts as accepted.
    EXPECT_TRUE(client->record_consent("dev-1", "text", std::nullopt).ok());
    api.answer_with(200, "ok");
    // A non-JSON answer is returned wrapped as raw.
    EXPECT_EQ(*client->record_consent("dev-1", "text", std::nullopt), nlohmann::json({{"raw", "ok"}}));
    api.answer_with(200, R"({"success": false, "reason": "x"})");
    // success false becomes an error carrying the answer as compact JSON with sorted keys.
    EXPECT_EQ(client->record_consent("dev-1", "text", std::nullopt).error(),
              R"(consent rejected: {"reason":"x","success":false})");
    // With no metadata, the key is left out of the body.
    EXPECT_EQ(api.received().back().body.find("metadata"), std::string::npos);
}

TEST_F(Consent, ErrorTextsNeverHoldTheKey) {
    api.answer_with(500, "bad request for apikey=k%2By%2F%3Dsecret (k+y/=secret)");
    const auto result = client->record_consent("dev-1", "text", std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind(api.url("/v2/consent") + ": HTTP 500 ", 0), 0u) << result.error();
    EXPECT_EQ(result.error().find("secret"), std::string::npos) << result.error();
}

TEST_F(Consent, BlankDeviceOrNoUrlFailsWithoutARequest) {
    // A blank device id is refused before any request is made.
    EXPECT_EQ(client->record_consent(" ", "text", std::nullopt).error(), "device_id cannot be empty");
    configure({});
    // With the configuration cleared there is no consent URL, and the generic failure is returned.
    EXPECT_EQ(client->record_consent("dev-1", "text", std::nullopt).error(), "Consent API request failed");
    EXPECT_TRUE(api.received().empty());
}

TEST_F(Consent, TriesDomainBAfterThePrimaryAndGivesTheLastError) {
    const std::string dead = "127.0.0.1:1";
    use_consent_url("http://" + dead, dead, api.host());
    ASSERT_TRUE(client->record_consent("dev-1", "text", std::nullopt).ok());
    EXPECT_EQ(api.received().size(), 1u);

    api.answer_with(503, "busy");
    // When domain B also fails, its error is the one reported, not the primary's connection error.
    EXPECT_EQ(client->record_consent("dev-1", "text", std::nullopt).error(), api.url("/v2/consent") + ": HTTP 503 busy");
}

}  // namespace
}  // namespace kelvra::sdk
