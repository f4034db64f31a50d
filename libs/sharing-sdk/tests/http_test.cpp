// The SDK's HTTP client against an https server of the test's own on 127.0.0.1 (a certificate authority that
// only this test trusts): a redirect is followed to https only, never out of TLS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "http.hpp"
#include "standins.hpp"

namespace kelvra::sdk {
namespace {

class TlsServer {
public:
    explicit TlsServer(const std::filesystem::path& keys)
        : server_((keys / "server.pem").c_str(), (keys / "server.key").c_str()) {
        // Binding comes before the thread starts, so `port_` and `url()` are valid as soon as the
        // constructor returns and no request can reach an unbound server.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // `stop()` makes `listen_after_bind` return; without it `join()` would wait forever.
    ~TlsServer() {
        server_.stop();
        thread_.join();
    }
    httplib::SSLServer& server() { return server_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

// One HTTPS server answers 301 to itself, 302 to a plain-HTTP server and 301 for a POST; the agent
// must follow only the HTTPS hops.
TEST(Http, RedirectsAreFollowedToHttpsOnly) {
    const testing::TempDir keys;
    // The command is expected to leave `ca.pem`, `server.pem` and `server.key` in the folder; the
    // single quotes keep a path with spaces as one argument.
    const std::string command = std::string(MAKE_TEST_CA) + " '" + keys.path().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    testing::DownloadStandin plain;
    plain.put("/lib", "plain bytes");
    TlsServer tls(keys.path());
    const std::string to_http = plain.url("/lib");
    const std::string to_https = tls.url("/final");
    tls.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(to_http, 302);
    });
    tls.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(to_https, 301);
    });
    tls.server().Get("/final", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("tls bytes", "application/octet-stream");
    });
    // A POST stays a POST with its body, whatever the redirect's status.
    tls.server().Post("/post-moved", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(tls.url("/post-final"), 301);
    });
    tls.server().Post("/post-final", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("posted " + request.body, "text/plain");
    });

    auto agent = http_agent(std::chrono::seconds(20));
    ASSERT_TRUE(agent.ok()) << agent.error();
    // With only the test's own authority trusted, the self-made server certificate verifies, and
    // the agent's usual roots play no part.
    agent->trust_only((keys.path() / "ca.pem").string());

    // `/to-https` answers 301 to `/final` on the same server, so the result is the final 200 and
    // its body, not the redirect.
    const auto followed = agent->get(tls.url("/to-https"));
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "tls bytes");

    const std::string moved = tls.url("/post-moved");
    const auto posted = agent->send({.method = "POST", .url = moved, .body = "{}", .content_type = "application/json"});
    ASSERT_TRUE(posted.ok()) << posted.error();
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, "posted {}");

    // The refusal happens before any request to the plain server, which is why its `/lib` counter
    // stays at 0 below.
    const auto refused = fetch_body(*agent, tls.url("/to-http"), 1024);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), tls.url("/to-http") + ": redirected (HTTP 302) away from https, not followed");
    EXPECT_EQ(plain.requests("/lib"), 0);

    // The local service's requests follow no redirect at all.
    plain.redirect("/status", plain.url("/lib"));
    // The 302 comes back as the response itself with status 302, not as an error, and its target
    // is never requested.
    const auto local = local_agent(std::chrono::seconds(10)).get(plain.url("/status"));
    ASSERT_TRUE(local.ok()) << local.error();
    EXPECT_EQ(local->status, 302);
    EXPECT_EQ(plain.requests("/lib"), 0);
}

}  // namespace
}  // namespace kelvra::sdk
