// The updater against an update server of the test's own on 127.0.0.1, over https with a certificate
// authority that only this test trusts.
#include "webshell/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "minisign/minisign.hpp"

namespace webshell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The updater's configuration and the manifests carry keys and signatures as base64 of minisign's
// text forms.
std::string base64(std::string_view bytes) { return minisign::base64_encode(bytes); }

fs::path make_temp_dir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place, so it needs the writable buffer of `pattern`; a
    // failure throws.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The test's certificate authority and a release key, made once for all cases.
struct Keys {
    // Members are initialised in declaration order, so the directory exists before the constructor
    // body runs the CA script into it.
    fs::path dir = make_temp_dir("updater-ca");
    minisign::KeyPair release = minisign::generate_key_pair();
    // A second key pair; signatures made with it must be refused by an updater that trusts only
    // `release`.
    minisign::KeyPair stranger = minisign::generate_key_pair();
    Keys() {
        // The script gets the directory single-quoted and must leave server.pem, server.key and
        // ca.pem there, since the server and config read those files.
        const std::string command = std::string(MAKE_TEST_CA) + " '" + dir.string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("make-test-ca failed");
    }
    ~Keys() { fs::remove_all(dir); }
    std::string public_key(const minisign::KeyPair& pair) const { return base64(minisign::public_key_text(pair.public_key)); }
    std::string sign(const minisign::KeyPair& pair, std::string_view bytes, std::string_view comment) const {
        // value() throws if signing fails, which ends the test with an error.
        return base64(minisign::sign(pair.secret_key,
                                     std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), comment)
                          .value());
    }
};

const Keys& keys() {
    // Built on first use and shared by every test; its destructor removes the directory at exit.
    static const Keys instance;
    return instance;
}

// An https server on 127.0.0.1 that answers each path with what the test put there and remembers requests.
class UpdateServer {
public:
    UpdateServer()
        : server_((keys().dir / "server.pem").c_str(), (keys().dir / "server.key").c_str()) {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            // The recorded request is the path plus only the "v" parameter, so tests can compare
            // it with the substituted running version.
            requests_.push_back(request.path + (request.params.empty() ? "" : "?v=" + request.get_param_value("v")));
            // An absent header is recorded as an empty string.
            update_ids_.push_back(request.get_header_value("X-Kelvra-Update-Id"));
            const auto it = routes_.find(request.path);
            // Paths without a route answer 404.
            if (it == routes_.end()) {
                response.status = 404;
                return;
            }
            response.status = it->second.first;
            // For a 302 the stored body is the Location target rather than content.
            if (response.status == 302) response.set_header("Location", it->second.second);
            else response.set_content(it->second.second, "application/octet-stream");
        });
        // Binding before the accept thread starts means the port, and thus url(), is valid as soon
        // as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The socket listens once bound: requests wait in its queue until the accept loop runs.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~UpdateServer() {
        // stop makes listen_after_bind return, so the join cannot wait forever.
        server_.stop();
        thread_.join();
    }
    std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }
    void route(const std::string& path, std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        routes_[path] = {status, std::move(body)};
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> update_ids() const {
        std::lock_guard lock(mutex_);
        return update_ids_;
    }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    // mutable so the const accessors can lock it; the handler runs on the server's threads while
    // the test reads.
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> routes_;
    std::vector<std::string> requests_;
    std::vector<std::string> update_ids_;
};

// Each test gets its own server on a fresh port. SetUp publishes 0.3.2 signed by the release key,
// and the config reports 0.3.1, so an update is on offer unless a test changes this.
class UpdaterTest : public ::testing::Test {
protected:
    UpdateServer server;
    std::string installer = "#!/bin/sh\necho installed\n";

    void SetUp() override { publish("0.3.2", keys().release, "version:0.3.2 file:Dayglass-0.3.2-setup.run"); }

    // Routes both the installer and the manifest. The signature covers `installer` as it is now,
    // so a test that changes the installer must publish again.
    void publish(const std::string& version, const minisign::KeyPair& signer, const std::string& comment) {
        server.route("/Dayglass-" + version + "-setup.run", installer);
        nlohmann::json manifest = {{"version", version},
                                   {"url", server.url("/Dayglass-" + version + "-setup.run")},
                                   {"signature", keys().sign(signer, installer, comment)},
                                   {"notes", "test"}};
        server.route("/dayglass/stable/latest.json", manifest.dump());
    }

    UpdaterConfig config() const {
        UpdaterConfig c;
        // {{current_version}} is replaced by current_version before the request, as the recorded
        // "?v=0.3.1" shows.
        c.endpoints = {server.url("/dayglass/stable/latest.json?v={{current_version}}")};
        c.headers = {{"X-Kelvra-Update-Id", "0123456789abcdef"}};
        c.timeout = 10s;
        c.public_key = keys().public_key(keys().release);
        c.current_version = "0.3.1";
        c.package_name = "dayglass";
        // The CA made for this test; clearing it makes the certificate check fail.
        c.ca_file = (keys().dir / "ca.pem").string();
        return c;
    }

    // value() throws if build refuses the config.
    Updater updater(UpdaterConfig c) const { return Updater::build(std::move(c)).value(); }

    UpdateRecord checked(const Updater& u) const {
        auto found = u.check();
        // On an error the failure is recorded, and the std::get below then throws, which gtest
        // reports too.
        if (auto* error = std::get_if<UpdateError>(&found)) ADD_FAILURE() << error->message;
        auto record = std::get<std::optional<UpdateRecord>>(found);
        // Throws, ending the test, when the server offers nothing newer.
        if (!record) throw std::runtime_error("no update offered");
        return *record;
    }
};

std::string error_of(const UpdateResult<std::optional<UpdateRecord>>& result) {
    const auto* error = std::get_if<UpdateError>(&result);
    // An empty string means the result was no error.
    return error ? error->message : "";
}

TEST_F(UpdaterTest, ChecksTheManifestWithTheRunningVersionAndHeader) {
    const UpdateRecord record = checked(updater(config()));
    EXPECT_EQ(record.version, "0.3.2");
    EXPECT_EQ(record.manifest["notes"], "test");
    EXPECT_EQ(server.requests().front(), "/dayglass/stable/latest.json?v=0.3.1");
    EXPECT_EQ(server.update_ids().front(), "0123456789abcdef");

    UpdaterConfig same = config();
    // The same version as the published one: the check succeeds with no record rather than an
    // error.
    same.current_version = "0.3.2";
    auto none = updater(same).check();
    ASSERT_TRUE(std::holds_alternative<std::optional<UpdateRecord>>(none));
    EXPECT_FALSE(std::get<std::optional<UpdateRecord>>(none));
}

TEST_F(UpdaterTest, TriesTheNextEndpointWhenOneDoesNotAnswer) {
    UpdaterConfig c = config();
    // Nothing listens on port 1, so this endpoint fails to connect and the working one after it
    // answers.
    c.endpoints.insert(c.endpoints.begin(), "https://127.0.0.1:1/dayglass/stable/latest.json");
    EXPECT_EQ(checked(updater(c)).version, "0.3.2");
}

// A captive portal or a CDN error page served with 200 is no manifest: the next endpoint is asked.
TEST_F(UpdaterTest, AnAnswerThatIsNoUsableManifestGoesOnToTheNextEndpoint) {
    server.route("/portal/latest.json", "<!DOCTYPE html><html><body>Sign in to the network</body></html>");
    UpdaterConfig c = config();
    c.endpoints.insert(c.endpoints.begin(), server.url("/portal/latest.json?v={{current_version}}"));
    const UpdateRecord record = checked(updater(c));
    EXPECT_EQ(record.version, "0.3.2");
    // The record names the endpoint that gave the manifest, with the version filled in.
    EXPECT_EQ(record.endpoint, server.url("/dayglass/stable/latest.json?v=0.3.1"));
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/portal/latest.json?v=0.3.1", "/dayglass/stable/latest.json?v=0.3.1"}));

    // When no endpoint gives a usable manifest, the check fails with the last endpoint's fault.
    server.route("/dayglass/stable/latest.json", R"({"version": "0.3.2"})");
    // The only other endpoint is the HTML page, so the error reported is the last endpoint's,
    // prefixed by its URL.
    EXPECT_EQ(error_of(updater(c).check()),
              server.url("/dayglass/stable/latest.json?v=0.3.1") + ": the manifest has no \"url\" text");
}

TEST_F(UpdaterTest, RefusesWhatItCannotTrust) {
    // build refuses a plain http endpoint, an empty endpoint list and a key that does not parse.
    EXPECT_FALSE(Updater::build([&] { auto c = config(); c.endpoints = {"http://127.0.0.1:1/latest.json"}; return c; }()));
    EXPECT_FALSE(Updater::build([&] { auto c = config(); c.endpoints = {}; return c; }()));
    EXPECT_FALSE(Updater::build([&] { auto c = config(); c.public_key = "not a key"; return c; }()));

    // A certificate from an authority the system does not know.
    EXPECT_NE(error_of(updater([&] { auto c = config(); c.ca_file.clear(); return c; }()).check()), "");

    const std::string endpoint = "/dayglass/stable/latest.json";
    // Each answer must make the check fail: text that is not JSON, a JSON array, a manifest
    // without a signature, an http download URL, a redirect, a 503, 2 << 20 = 2097152 bytes of
    // spaces, and 200000 bytes of nested brackets.
    const std::vector<std::pair<std::string, int>> answers = {
        {"{not json", 200},
        {"[1, 2]", 200},
        {R"({"version": "0.3.2", "url": "https://x.test/i.run"})", 200},
        {R"({"version": "0.3.2", "url": "http://x.test/i.run", "signature": "c2ln"})", 200},
        {"elsewhere", 302},
        {"", 503},
        {std::string(2 << 20, ' '), 200},
        {std::string(100000, '[') + std::string(100000, ']'), 200},
    };
    for (const auto& [body, status] : answers) {
        // For the 302 case the route's body is the Location target, /other.json, which has no
        // route of its own.
        server.route(endpoint, status == 302 ? server.url("/other.json") : body, status);
        const std::string error = error_of(updater(config()).check());
        EXPECT_NE(error, "") << status << " " << body.substr(0, 60);
        if (status == 302) {
            // The redirect is not followed; the error names it.
            EXPECT_NE(error.find("redirected"), std::string::npos) << error;
        }
    }
}

TEST_F(UpdaterTest, DownloadsAndVerifiesTheInstaller) {
    const Updater u = updater(config());
    const UpdateRecord record = checked(u);
    auto bytes = u.download(record);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(bytes)) << std::get<UpdateError>(bytes).message;
    // download returns the installer's bytes only after they match the manifest's signature.
    EXPECT_EQ(std::string(std::get<0>(bytes).begin(), std::get<0>(bytes).end()), installer);
}

TEST_F(UpdaterTest, SignatureFaultsAreTheirOwnKindOfError) {
    struct Case {
        const char* name;
        const minisign::KeyPair* signer;
        std::string comment;
        bool tamper;
    };
    // In turn: a signature by an untrusted key, a signed version other than the manifest's, a
    // comment with no version, and installer bytes changed after signing.
    const std::vector<Case> cases = {
        {"unknown key", &keys().stranger, "version:0.3.2", false},
        {"other version", &keys().release, "version:0.3.3", false},
        {"no version", &keys().release, "file:Dayglass-0.3.2-setup.run", false},
        {"other bytes", &keys().release, "version:0.3.2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Republishing per case replaces the manifest, so each case starts from a fresh signature.
        publish("0.3.2", *c.signer, c.comment);
        // The route is replaced after publish, so the signature no longer covers the bytes served.
        if (c.tamper) server.route("/Dayglass-0.3.2-setup.run", installer + "# changed\n");
        const Updater u = updater(config());
        auto result = u.download(checked(u));
        ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
        EXPECT_EQ(std::get<UpdateError>(result).kind, UpdateError::Kind::Signature) << std::get<UpdateError>(result).message;
    }

    // A network fault is not a signature fault; nor is a body over the limit.
    publish("0.3.2", keys().release, "version:0.3.2");
    // A 404 for the installer must come back as a Network error, not a Signature one.
    server.route("/Dayglass-0.3.2-setup.run", "", 404);
    const Updater u = updater(config());
    auto missing = u.download(checked(u));
    ASSERT_TRUE(std::holds_alternative<UpdateError>(missing));
    EXPECT_EQ(std::get<UpdateError>(missing).kind, UpdateError::Kind::Network);

    publish("0.3.2", keys().release, "version:0.3.2");
    UpdaterConfig small = config();
    // The installer here is 25 bytes, over the limit of 8.
    small.max_installer_bytes = 8;
    const Updater limited = updater(small);
    auto large = limited.download(checked(limited));
    ASSERT_TRUE(std::holds_alternative<UpdateError>(large));
    EXPECT_NE(std::get<UpdateError>(large).message.find("larger than 8 bytes"), std::string::npos);
}

TEST_F(UpdaterTest, InstallWritesTheInstallerRunsTheHookThenStartsIt) {
    const fs::path temp = make_temp_dir("updater-tmp");
    const fs::path marker = temp / "installer-ran";
    // The script writes its arguments one per line to a .part file and then renames it, so the
    // polling below never reads a half-written marker.
    installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + ".part'\nmv '" + marker.string() + ".part' '" +
                marker.string() + "'\n";
    publish("0.3.2", keys().release, "version:0.3.2");
    ::setenv("TMPDIR", temp.c_str(), 1);

    std::atomic<bool> hook_ran{false};
    UpdaterConfig c = config();
    c.installer_args = {"/S", "/R", "/ARGS", "--autostart", "--updated"};
    c.before_install = [&] {
        // The hook must run before the installer starts, so the marker cannot exist yet.
        EXPECT_FALSE(fs::exists(marker));
        hook_ran = true;
    };
    const Updater u = updater(c);
    const UpdateRecord record = checked(u);
    const auto bytes = std::get<std::vector<std::uint8_t>>(u.download(record));
    const base::Status installed = u.install(bytes, record);
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(hook_ran);

    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(temp))
        if (entry.is_directory()) folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 1u);
    // The folder name begins with the package name and version, followed by a suffix.
    EXPECT_TRUE(folders[0].filename().string().starts_with("dayglass-0.3.2-updater-")) << folders[0];
    EXPECT_TRUE(fs::exists(folders[0] / "Dayglass-0.3.2-setup.run"));

    // install starts the installer without waiting for it, so the marker is polled for up to 10
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read_text(marker), "/S\n/R\n/ARGS\n--autostart\n--updated\n");
    fs::remove_all(temp);
}

TEST(UpdaterRelease, VerifyReleaseChecksKeyBytesAndVersion) {
    const std::string bytes_text = "payload";
    const std::vector<std::uint8_t> bytes(bytes_text.begin(), bytes_text.end());
    const std::string key = keys().public_key(keys().release);
    // verify_release returns an error when it refuses and nothing when it accepts; a matching key,
    // bytes and version are accepted.
    EXPECT_FALSE(verify_release(key, keys().sign(keys().release, bytes_text, "version:1.2.3 file:x"), "1.2.3", bytes));
    // Refused in turn: a signature that is not base64, base64 of a comment line that is no
    // signature, and a key that is not base64.
    EXPECT_TRUE(verify_release(key, "%%%", "1.2.3", bytes));
    EXPECT_TRUE(verify_release(key, base64("untrusted comment: x\n"), "1.2.3", bytes));
    EXPECT_TRUE(verify_release("%%%", keys().sign(keys().release, bytes_text, "version:1.2.3"), "1.2.3", bytes));
}

TEST(UpdaterRelease, TheInstallerKeepsItsPublishedFileName) {
    // The name is the URL path's last segment, percent-decoded, with the query and fragment
    // dropped. A name holding a slash, a control character, a bad escape or invalid UTF-8, a
    // leading dot or ".." in any form, or no name at all falls back to "installer.run".
    const std::pair<const char*, const char*> cases[] = {
        {"https://u.test/Dayglass-0.3.2-setup.run", "Dayglass-0.3.2-setup.run"},
        {"https://u.test/d/Dayglass-0.3.2-setup%20(c-abc123-spring).run?x=1#y",
         "Dayglass-0.3.2-setup (c-abc123-spring).run"},
        {"https://u.test/Dayglass%2D0.3.2%2Dsetup%20%28c-abc123%29.run", "Dayglass-0.3.2-setup (c-abc123).run"},
        {"https://u.test/Zo%C3%AB.run", "Zo\u00eb.run"},
        {"https://u.test/a%2Fb.run", "installer.run"},   // a slash inside the name
        {"https://u.test/..", "installer.run"},
        {"https://u.test/%2E%2E", "installer.run"},
        {"https://u.test/.hidden.run", "installer.run"},
        {"https://u.test/a%0Ab.run", "installer.run"},   // a line feed
        {"https://u.test/a%ZZ.run", "installer.run"},    // not an escape
        {"https://u.test/a%FF.run", "installer.run"},    // not UTF-8
        {"https://u.test/", "installer.run"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(installer_file_name(url), name) << url;
}

TEST(UpdaterRelease, SignedCommentValues) {
    const std::string signature = keys().sign(keys().release, "x", "version:1.2.3 rollback:true file:a b.run");
    // The signed comment holds space-separated key:value pairs.
    EXPECT_EQ(signed_comment_value(signature, "version"), "1.2.3");
    EXPECT_EQ(signed_comment_value(signature, "rollback"), "true");
    // Keys must match whole: "roll" does not match "rollback".
    EXPECT_EQ(signed_comment_value(signature, "roll"), std::nullopt);
    EXPECT_EQ(signed_comment_value(keys().sign(keys().release, "x", "version:1.2.3"), "rollback"), std::nullopt);
    // A signature that does not decode gives no value rather than an error.
    EXPECT_EQ(signed_comment_value("%%%", "version"), std::nullopt);
}

// A maker's key made by the stock minisign tool ("minisign -G -W": no password, an all-zero checksum) signs
// an installer as the release build does; the tool's own check and the updater's both accept it.
TEST(UpdaterRelease, AStockMinisignKeySignsWhatTheToolAndTheUpdaterAccept) {
    // The test is skipped when the minisign tool is not on the PATH.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    const fs::path dir = make_temp_dir("updater-stock-key");
    const std::string quoted = "'" + dir.string() + "'";
    // -W makes a key without a password.
    ASSERT_EQ(std::system(("minisign -G -W -p " + quoted + "/k.pub -s " + quoted + "/k.key >/dev/null 2>&1").c_str()), 0);
    auto secret = minisign::parse_secret_key(read_text(dir / "k.key"));
    ASSERT_TRUE(secret) << secret.error();

    const std::string installer = "#!/bin/sh\necho installed\n";
    const std::string comment = "version:0.3.2 file:Dayglass-0.3.2-setup.run";
    auto signature = minisign::sign(*secret, std::span(reinterpret_cast<const std::uint8_t*>(installer.data()), installer.size()), comment);
    ASSERT_TRUE(signature) << signature.error();
    {
        std::ofstream(dir / "Dayglass-0.3.2-setup.run", std::ios::binary) << installer;
        // The tool checks a file against the .minisig file next to it, so the signature is written
        // there.
        std::ofstream(dir / "Dayglass-0.3.2-setup.run.minisig", std::ios::binary) << *signature;
    }
    EXPECT_EQ(std::system(("minisign -V -q -m " + quoted + "/Dayglass-0.3.2-setup.run -p " + quoted + "/k.pub").c_str()), 0);
    const std::vector<std::uint8_t> bytes(installer.begin(), installer.end());
    // verify_release takes the public key file's whole text as base64, as the updater's config
    // does.
    const auto refused = verify_release(base64(read_text(dir / "k.pub")), base64(*signature), "0.3.2", bytes);
    // The message is streamed only when the check fails, which is the only time `refused` holds
    // one.
    EXPECT_FALSE(refused) << refused->message;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace webshell
