// Initialisation against the stand-in library and download location. The library is loaded once per process,
// so CTest runs every case here in a process of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <thread>

#include "files.hpp"
#include "kelvra/sdk/client.hpp"
#include "kelvra/sdk/config.hpp"
#include "kelvra/sdk/libfile.hpp"
#include "kelvra/sdk/native.hpp"
#include "kelvra/sdk/net.hpp"
#include "standins.hpp"
#include "update_loop.hpp"

namespace kelvra::sdk {
namespace {

using testing::read_bytes;
using testing::read_text;
using testing::write_bytes;
using testing::write_text;

constexpr const char* switches[] = {"CORVANE_STANDIN_START_ERROR", "CORVANE_STANDIN_NO_SERVICE",
                                    "CORVANE_STANDIN_STATUS_BODY", "CORVANE_STANDIN_DELAY_MS",
                                    "CORVANE_STANDIN_VERSION"};

class Initialize : public ::testing::Test {
protected:
    testing::TestSigner signer;
    testing::TempDir temp;
    testing::DownloadStandin server;
    const std::vector<std::uint8_t> standin = read_bytes(CORVANE_STANDIN_PATH);
    const std::vector<std::uint8_t> next = read_bytes(CORVANE_STANDIN_NEXT_PATH);
    const std::string remote_library = "/native_libs_v2/linux_amd64/libcorvane.so";
    std::filesystem::path folder;
    std::filesystem::path library;
    std::vector<std::shared_ptr<SdkClient>> clients;

    void SetUp() override {
        for (const char* name : switches) ::unsetenv(name);
        SdkConfig config;
        config.download_base_url = server.url("/native_libs_v2");
        config.library_public_key = signer.public_key;
        configure(config);
        folder = library_folder(temp.path());
        library = folder / "libcorvane.so";
    }

    void TearDown() override {
        for (const auto& client : clients) client->shutdown_session();
    }

    std::shared_ptr<SdkClient> client(const std::string& device_name = "Dayglass") {
        ClientOptions options;
        options.api_key = "key-1";
        options.device_name = device_name;
        options.app_version = "0.3.1";
        options.harvester_name = "Kelvra Windows utilities (dayglass)";
        options.storage_dir = temp.path();
        options.log_to_file = true;
        clients.push_back(*SdkClient::create(options));
        return clients.back();
    }

    void serve(const std::vector<std::uint8_t>& bytes) {
        server.put(remote_library, std::string(bytes.begin(), bytes.end()));
        server.put(remote_library + ".minisig", signer.sign(bytes));
    }

    void place(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
        write_bytes(path, bytes);
        write_text(signature_path(path), signer.sign(bytes));
    }

    // An extra export of the stand-in, looked up in the loaded library.
    template <class Fn>
    Fn standin_export(const char* name) {
        void* module = dlopen(loaded_library_path()->c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(module, nullptr);
        return reinterpret_cast<Fn>(dlsym(module, name));
    }
    int stop_calls() { return standin_export<int (*)()>("CorvaneStandinStopCount_C")(); }

    // Passes the shape and signature checks but is no library: the stand-in's header over zeros.
    std::vector<std::uint8_t> not_loadable() const {
        std::vector<std::uint8_t> bytes(standin.size(), 0);
        std::copy(standin.begin(), standin.begin() + 64, bytes.begin());
        return bytes;
    }

    std::uint16_t port_in_file(const SdkClient& c) { return static_cast<std::uint16_t>(std::stoi(read_text(c.port_file()))); }
};

TEST_F(Initialize, FirstRunDownloadsVerifiesLoadsStartsAndWritesThePortFile) {
    serve(standin);
    auto c = client();
    const auto result = c->initialize();
    ASSERT_TRUE(result.ok()) << result.error();

    EXPECT_EQ(read_bytes(library), standin);
    EXPECT_EQ(read_bytes(folder / "libcorvane.so.good"), standin);
    EXPECT_EQ(loaded_library_path(), library);
    EXPECT_EQ(library_version(), "2.4.0");
    const auto port = c->service_port();
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(read_text(c->port_file()), std::to_string(*port));
    EXPECT_TRUE(service_alive(*port));
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "corvane_data" / "corvane.log"));

    const auto id = c->native_device_id();
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(read_text(temp.path() / "corvane_data" / "device-id"), *id);
    EXPECT_EQ(*c->native_device_id(), *id);
    EXPECT_TRUE(c->initialize().ok());  // running and answering: nothing to do
    EXPECT_EQ(server.requests(remote_library), 1);
}

TEST_F(Initialize, StartAndStopAreHarmlessTwiceAndCutTheDeviceInfo) {
    serve(standin);
    std::string name;
    for (int i = 0; i < 100; ++i) name += "\xC3\xA9";  // 100 characters, 200 bytes
    auto c = client(name);
    ASSERT_TRUE(c->initialize().ok());
    const auto started = c->start_service();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(*started);
    const auto again = c->start_service();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ((*local_request("GET", *c->service_port(), "/status"))["current_status"], 1);

    auto* last_start = standin_export<char* (*)()>("CorvaneStandinLastStart_C");
    char* text = last_start();
    const std::string query = text;
    std::free(text);
    std::string info = "deviceInfo=Corvane Cpp FFI SDK ";
    for (int i = 0; i < 60; ++i) info += "\xC3\xA9";
    EXPECT_NE(query.find(info + "\n"), std::string::npos) << query;
    EXPECT_NE(query.find("apikey=key-1"), std::string::npos);
    EXPECT_NE(query.find("debug=false"), std::string::npos);

    EXPECT_TRUE(*c->stop_service());
    const auto stopped = c->stop_service();
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(*stopped);
}

TEST_F(Initialize, ShutdownStopsTheServiceAndTheServerAndForgetsThePort) {
    serve(standin);
    auto c = client();
    ASSERT_TRUE(c->initialize().ok());
    ASSERT_TRUE(*c->start_service());
    const auto port = *c->service_port();
    c->shutdown_session();
    EXPECT_TRUE(c->stop_flag()->load());
    EXPECT_FALSE(c->is_service_running());
    EXPECT_FALSE(std::filesystem::exists(c->port_file()));
    EXPECT_FALSE(service_alive(port));
    EXPECT_EQ(stop_calls(), 1);
    EXPECT_EQ(c->service_port().error(), "call initialize() first");

    const auto again = c->initialize();  // a later initialisation brings it back
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(c->stop_flag()->load());
    EXPECT_TRUE(service_alive(*c->service_port()));
}

TEST_F(Initialize, SecondClientReusesTheLiveService) {
    serve(standin);
    auto first = client();
    ASSERT_TRUE(first->initialize().ok());
    auto second = client();
    ASSERT_TRUE(second->initialize().ok());
    EXPECT_EQ(*second->service_port(), *first->service_port());
    EXPECT_EQ(port_in_file(*second), *first->service_port());
    EXPECT_EQ(server.requests(remote_library), 1);
    EXPECT_EQ(stop_calls(), 0);
}

TEST_F(Initialize, DeadPortFileStopsTheServerAndStartsOnANewPort) {
    place(library, standin);
    auto c = client();
    const std::uint16_t dead = testing::unused_tcp_port();
    write_text(c->port_file(), " " + std::to_string(dead) + "\n");
    ASSERT_TRUE(c->initialize().ok());
    EXPECT_EQ(stop_calls(), 1);
    EXPECT_NE(*c->service_port(), dead);
    EXPECT_EQ(port_in_file(*c), *c->service_port());
    EXPECT_EQ(server.requests(remote_library), 0);
}

TEST_F(Initialize, CorruptLibraryIsReplacedByTheGoodCopyWithoutADownload) {
    write_text(library, "<html>truncated</html>");
    place(folder / "libcorvane.so.good", standin);
    auto c = client();
    const auto result = c->initialize();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_bytes(library), standin);
    EXPECT_EQ(server.requests(remote_library), 0);
}

TEST_F(Initialize, PendingUpdateIsMovedInAndReplacesTheGoodCopyOnceItLoaded) {
    place(library, standin);
    place(folder / "temp_libcorvane.so", next);
    auto c = client();
    ASSERT_TRUE(c->initialize().ok());
    EXPECT_EQ(read_bytes(library), next);
    EXPECT_EQ(read_bytes(folder / "libcorvane.so.good"), next);
    EXPECT_FALSE(std::filesystem::exists(folder / "temp_libcorvane.so"));
    EXPECT_FALSE(std::filesystem::exists(folder / "temp_libcorvane.so.minisig"));
    EXPECT_EQ(library_version(), "2.5.0");
}

TEST_F(Initialize, PendingUpdateKeepsTheOldLibraryAsTheGoodCopyForWhenItFailsToLoad) {
    place(library, standin);
    place(folder / "temp_libcorvane.so", not_loadable());
    auto c = client();
    const auto result = c->initialize();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_bytes(library), standin);
    EXPECT_EQ(library_version(), "2.4.0");
    EXPECT_EQ(server.requests(remote_library), 0);
}

TEST_F(Initialize, BadPendingUpdateIsDeleted) {
    place(library, standin);
    write_bytes(folder / "temp_libcorvane.so", next);  // without a signature
    ASSERT_TRUE(client()->initialize().ok());
    EXPECT_FALSE(std::filesystem::exists(folder / "temp_libcorvane.so"));
    EXPECT_EQ(library_version(), "2.4.0");
}

TEST_F(Initialize, UnsignedOrWronglySignedLibrariesAreNeverLoaded) {
    write_bytes(library, standin);
    write_text(signature_path(library), testing::TestSigner().sign(standin));
    server.put(remote_library, std::string(standin.begin(), standin.end()));  // served without a signature
    const auto result = client()->initialize();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), server.url(remote_library) + ".minisig: HTTP 404 <html><body>Not Found</body></html>");
    EXPECT_FALSE(loaded_library_path().has_value());
    EXPECT_FALSE(std::filesystem::exists(library));
    EXPECT_EQ(read_download_log(read_text(folder / "download-log.json"), unix_now()).size(), 1u);
}

TEST_F(Initialize, LibraryThatFailsToLoadIsDownloadedAgain) {
    place(library, not_loadable());
    auto c = client();
    auto result = c->initialize();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("couldn't load " + library.string() + ": ", 0), 0u) << result.error();
    EXPECT_NE(result.error().find("; re-download: " + server.url(remote_library) + ": HTTP 404"), std::string::npos)
        << result.error();

    place(library, not_loadable());
    serve(standin);
    result = c->initialize();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_bytes(library), standin);
}

TEST_F(Initialize, StartErrorOfTheLibraryIsReported) {
    serve(standin);
    ::setenv("CORVANE_STANDIN_START_ERROR", "listen tcp: address in use", 1);
    auto c = client();
    EXPECT_EQ(c->initialize().error(), "server failed to start: listen tcp: address in use");
    EXPECT_FALSE(c->is_service_running());
}

TEST_F(Initialize, ServiceThatNeverAnswersIsStoppedAfterTwentyChecks) {
    serve(standin);
    ::setenv("CORVANE_STANDIN_NO_SERVICE", "1", 1);
    auto c = client();
    const auto result = c->initialize();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("server started but /status failed on port ", 0), 0u) << result.error();
    EXPECT_EQ(stop_calls(), 1);
    EXPECT_FALSE(std::filesystem::exists(c->port_file()));
}

TEST_F(Initialize, UpdateCheckFetchesANewerVersionForTheNextStart) {
    serve(standin);
    auto c = client();
    ASSERT_TRUE(c->initialize().ok());
    const auto pending = folder / "temp_libcorvane.so";

    server.put("/native_libs_v2/version.json", R"({"dynamicBindingVersion":"2.4.0"})");
    check_for_library_update(folder, "linux_amd64", "libcorvane.so");
    EXPECT_FALSE(std::filesystem::exists(pending));

    serve(next);
    server.put("/native_libs_v2/version.json", R"({"dynamicBindingVersion":" 2.5.0 "})");
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        update_check_loop(folder, "linux_amd64", "libcorvane.so", [&] { return stop.load(); }, std::chrono::milliseconds(1), 1);
    });
    for (int i = 0; i < 2000 && !std::filesystem::exists(pending); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    loop.join();
    EXPECT_EQ(read_bytes(pending), next);
    EXPECT_TRUE(check_library_file(pending).ok());
    EXPECT_EQ(library_version(), "2.4.0");  // applied only at the next start
}

TEST_F(Initialize, HangingServiceCostsAtMostTheRequestTimeLimit) {
    serve(standin);
    auto c = client();
    ASSERT_TRUE(c->initialize().ok());
    ::setenv("CORVANE_STANDIN_DELAY_MS", "4000", 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(service_alive(*c->service_port()));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(3500));  // 2 s, not the 4 s the service takes
    ::unsetenv("CORVANE_STANDIN_DELAY_MS");
}

int update_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (read_text(task.path() / "comm") == "kelvra-sdk-upda\n") ++count;
    }
    return count;
}

TEST_F(Initialize, ReinitialisationAfterTheServiceDiedKeepsOneUpdateThread) {
    serve(standin);
    auto c = client();
    ASSERT_TRUE(c->initialize().ok());
    // The thread names itself when it starts.
    for (int i = 0; i < 140 && update_threads() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(update_threads(), 1);
    std::free(standin_export<char* (*)()>("StopGoServer_C")());  // the service goes away
    const auto old_port = *c->service_port();
    ASSERT_TRUE(c->initialize().ok());
    EXPECT_NE(*c->service_port(), old_port);
    for (int i = 0; i < 140 && update_threads() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(update_threads(), 1);  // the first one ended at its next step
}

TEST(LibraryFatal, WithoutALibraryNothingHappens) {
    EXPECT_EQ(call_library_fatal_for_tests(), LibraryFatalOutcome::not_loaded);
}

TEST_F(Initialize, LibraryFatalEndsTheProcessWithCodeTwo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    serve(standin);
    ASSERT_TRUE(client()->initialize().ok());
    EXPECT_EXIT(call_library_fatal_for_tests(), ::testing::ExitedWithCode(2), "fatal error: corvane");
}

}  // namespace
}  // namespace kelvra::sdk
