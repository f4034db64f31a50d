// Initialisation against the stand-in library and download location. The library is loaded once per process,
// so CTest runs every case here in a process of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "http.hpp"
#include "kelvra/sdk/client.hpp"
#include "kelvra/sdk/config.hpp"
#include "kelvra/sdk/libfile.hpp"
#include "kelvra/sdk/native.hpp"
#include "kelvra/sdk/net.hpp"
#include "standins.hpp"
#include "support/waits.hpp"
#include "update_loop.hpp"

// Passed to `posix_spawn` so the foreign service gets the test's own environment.
extern char** environ;

namespace kelvra::sdk {
namespace {

using testing::read_bytes;
using testing::read_text;
using testing::write_bytes;
using testing::write_text;

// Environment switches the tests set with `setenv` to make the loaded build misbehave; SetUp
// clears them all so one test's setting never reaches another.
constexpr const char* switches[] = {"CORVANE_STANDIN_START_ERROR", "CORVANE_STANDIN_NO_SERVICE",
                                    "CORVANE_STANDIN_STATUS_BODY", "CORVANE_STANDIN_DELAY_MS",
                                    "CORVANE_STANDIN_VERSION"};

// Each test gets its own signer, temporary storage and download server; SetUp points the SDK's
// configuration at that server and that signer's public key before any client exists.
class Initialize : public ::testing::Test {
protected:
    testing::TestSigner signer;
    testing::TempDir temp;
    testing::DownloadStandin server;
    // Two builds of the library; `build_in` names their bytes "2.4.0" and "2.5.0".
    const std::vector<std::uint8_t> standin = read_bytes(CORVANE_STANDIN_PATH);
    const std::vector<std::uint8_t> next = read_bytes(CORVANE_STANDIN_NEXT_PATH);
    // Where the SDK asks for the library under the configured base URL; `serve` puts bytes and
    // signature here.
    const std::string remote_library = "/native_libs_v2/linux_amd64/libcorvane.so";
    std::filesystem::path folder;
    std::filesystem::path library;
    // Every client made by `client()` is kept so TearDown can shut its session down and no service
    // or update thread outlives the test.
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

    // `create` returns a result that is dereferenced without a check, so the options must be
    // accepted for the test to go on.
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

    // The signature goes next to the library as `.minisig`; without it a download is refused, as
    // `UnsignedOrWronglySignedLibrariesAreNeverLoaded` shows.
    void serve(const std::vector<std::uint8_t>& bytes) {
        server.put(remote_library, std::string(bytes.begin(), bytes.end()));
        server.put(remote_library + ".minisig", signer.sign(bytes));
    }

    // A signed library, put in place by a rename as the SDK saves it: a library loaded from the file it
    // replaces keeps its bytes.
    void place(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
        // Written under another name first, so the rename swaps the directory entry in one step;
        // the signature is written only after the bytes are in place.
        const std::filesystem::path written = path.string() + ".new";
        write_bytes(written, bytes);
        std::filesystem::rename(written, path);
        write_text(signature_path(path), signer.sign(bytes));
    }

    // An extra export of the stand-in, looked up in the loaded library.
    template <class Fn>
    Fn standin_export(const char* name) {
        // `RTLD_NOLOAD` only finds a library already loaded and never loads one, so this needs
        // `initialize()` to have succeeded first.
        void* module = dlopen(loaded_library_path()->c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(module, nullptr);
        return reinterpret_cast<Fn>(dlsym(module, name));
    }
    // A count the loaded build exports; the tests expect it to grow by one each time the SDK stops
    // the server.
    int stop_calls() { return standin_export<int (*)()>("CorvaneStandinStopCount_C")(); }

    // Which stand-in build a file holds: "2.4.0", "2.5.0" or "other".
    std::string build_in(const std::filesystem::path& path) const {
        const auto bytes = read_bytes(path);
        // Anything else, for example the bytes of `not_loadable()` or a truncated file, is
        // "other".
        return bytes == standin ? "2.4.0" : bytes == next ? "2.5.0" : "other";
    }

    // Passes the shape and signature checks but is no library: the stand-in's header over zeros.
    std::vector<std::uint8_t> not_loadable() const {
        // Same length as `standin`, with only its first 64 bytes kept, so signing and shape checks
        // pass while loading fails.
        std::vector<std::uint8_t> bytes(standin.size(), 0);
        std::copy(standin.begin(), standin.begin() + 64, bytes.begin());
        return bytes;
    }

    // `stoi` skips leading whitespace and stops at the first non-digit, so " 4321\n" reads as
    // 4321; text with no digits throws.
    std::uint16_t port_in_file(const SdkClient& c) { return static_cast<std::uint16_t>(std::stoi(read_text(c.port_file()))); }
};

// A second `initialize()` with the service running and answering must not download again, hence
// exactly one request for the library.
TEST_F(Initialize, FirstRunDownloadsVerifiesLoadsStartsAndWritesThePortFile) {
    serve(standin);
    auto c = client();
    const auto result = c->initialize();
    ASSERT_TRUE(result.ok()) << result.error();

    EXPECT_EQ(read_bytes(library), standin);
    // The good copy appears only after the downloaded bytes were loaded.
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
    // The device id is stored under the storage folder and every later call returns the same
    // value.
    EXPECT_EQ(read_text(temp.path() / "corvane_data" / "device-id"), *id);
    EXPECT_EQ(*c->native_device_id(), *id);
    EXPECT_TRUE(c->initialize().ok());  // running and answering: nothing to do
    EXPECT_EQ(server.requests(remote_library), 1);
}

TEST_F(Initialize, StartAndStopAreHarmlessTwiceAndCutTheDeviceInfo) {
    serve(standin);
    std::string name;
    // A name of 200 bytes made of two-byte sequences, longer than the device info may carry.
    for (int i = 0; i < 100; ++i) name += "\xC3\xA9";  // 100 characters, 200 bytes
    auto c = client(name);
    ASSERT_TRUE(c->initialize().ok());
    const auto started = c->start_service();
    ASSERT_TRUE(started.ok()) << started.error();
    // The first start reports true and the second false, the service being already started; both
    // succeed.
    EXPECT_TRUE(*started);
    const auto again = c->start_service();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(*again);
    // After a start, `/status` on the service port reports `current_status` 1.
    EXPECT_EQ((*local_request("GET", *c->service_port(), "/status"))["current_status"], 1);

    auto* last_start = standin_export<char* (*)()>("CorvaneStandinLastStart_C");
    // The export returns heap memory that the caller must release with `std::free`.
    char* text = last_start();
    const std::string query = text;
    std::free(text);
    // The 200-byte name arrives cut to its first 60 two-byte sequences (120 bytes), whole
    // sequences only, right before the newline.
    std::string info = "deviceInfo=Corvane Cpp FFI SDK ";
    for (int i = 0; i < 60; ++i) info += "\xC3\xA9";
    EXPECT_NE(query.find(info + "\n"), std::string::npos) << query;
    EXPECT_NE(query.find("apikey=key-1"), std::string::npos);
    EXPECT_NE(query.find("debug=false"), std::string::npos);

    // Stopping twice is reported as true both times.
    EXPECT_TRUE(*c->stop_service());
    const auto stopped = c->stop_service();
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(*stopped);
}

// A shutdown raises the stop flag, removes the port file, stops the library's server once and
// forgets the port, so port queries fail until the next `initialize()`, which lowers the flag
// again.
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

// A second client of the same process finds the first one's live service through the port file:
// same port, no second download, no stop.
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

// The port file names a port with no listener, written with surrounding whitespace; the SDK stops
// the server once, starts on another port and rewrites the file. The library is already in place,
// so nothing is downloaded.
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
    // The library file holds HTML text; the signed good copy is copied over it and no download is
    // needed.
    write_text(library, "<html>truncated</html>");
    place(folder / "libcorvane.so.good", standin);
    auto c = client();
    const auto result = c->initialize();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_bytes(library), standin);
    EXPECT_EQ(server.requests(remote_library), 0);
}

// Initialisations of one process, one after the other (consent withdrawn and given again): the good copy only
// ever becomes bytes this process loaded. A pending update moves in and is loaded while no library is loaded
// yet; once one is, an update waits for the next start, and a file another application put in place is not
// the loaded library.
TEST_F(Initialize, TheGoodCopyIsOnlyEverBytesThisProcessLoaded) {
    // An update that `initialize()` may move into the library's place.
    const auto pending = folder / "temp_libcorvane.so";
    const auto good = folder / "libcorvane.so.good";
    place(library, standin);
    place(good, standin);
    struct Row {
        const char* name;
        const std::vector<std::uint8_t>* pending;   // put there before the initialisation
        const std::vector<std::uint8_t>* in_place;  // put in place of the library before it
        std::string in_place_after;                 // the build that file holds after it
        bool pending_left;
    };
    // Row one: nothing is loaded yet, so the 2.5.0 update moves in and is loaded. Row two: 2.5.0
    // stays loaded, so the 2.4.0 update is left pending. Row three: a 2.4.0 file replaces the
    // library file, yet the good copy stays the loaded 2.5.0 and the update from row two is still
    // pending.
    const std::vector<Row> rows = {
        {"no library loaded yet, an update pending", &next, nullptr, "2.5.0", false},
        {"a library loaded, an update pending", &standin, nullptr, "2.5.0", true},
        {"a library loaded, another application's file in place", nullptr, &standin, "2.4.0", true},
    };
    // One client for all rows; the shutdown at the end of each row makes the next `initialize()` a
    // re-initialisation in a process whose library stays loaded.
    auto c = client();
    for (const auto& row : rows) {
        if (row.pending != nullptr) place(pending, *row.pending);
        if (row.in_place != nullptr) place(library, *row.in_place);
        const auto result = c->initialize();
        ASSERT_TRUE(result.ok()) << row.name << ": " << result.error();
        EXPECT_EQ(library_version(), "2.5.0") << row.name;
        EXPECT_EQ(build_in(library), row.in_place_after) << row.name;
        EXPECT_EQ(build_in(good), "2.5.0") << row.name;
        // The good copy carries a valid signature, not only the right bytes.
        EXPECT_TRUE(check_library_file(good).ok()) << row.name;
        EXPECT_EQ(std::filesystem::exists(pending), row.pending_left) << row.name;
        EXPECT_EQ(std::filesystem::exists(signature_path(pending)), row.pending_left) << row.name;
        c->shutdown_session();
    }
}

// The update cannot be loaded; at the end the 2.4.0 bytes are at the library path and loaded
// again, with no download.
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

// A library that lacks a required export gives way to the good copy, else to a download, and that code is
// what runs, not the refused library's again.
class LibraryMissingAnExport : public Initialize, public ::testing::WithParamInterface<bool> {};

// The parameter chooses where the 2.5.0 build comes from: the good copy (true, no download) or the
// download server (false, one download). Either way the 2.5.0 bytes end up at the library path and
// are the ones running.
TEST_P(LibraryMissingAnExport, GivesWayToTheNextLibraryWhoseCodeRuns) {
    const bool good_copy = GetParam();
    place(library, read_bytes(CORVANE_STANDIN_INCOMPLETE_PATH));
    if (good_copy) {
        place(folder / "libcorvane.so.good", next);
    } else {
        serve(next);
    }
    const auto result = client()->initialize();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(library_version(), "2.5.0");
    EXPECT_EQ(read_bytes(library), next);
    EXPECT_EQ(server.requests(remote_library), good_copy ? 0 : 1);
}

// Names the two instances GoodCopy and Download.
INSTANTIATE_TEST_SUITE_P(Initialize, LibraryMissingAnExport, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "GoodCopy" : "Download"; });

TEST_F(Initialize, BadPendingUpdateIsDeleted) {
    place(library, standin);
    // No signature is written, so the update fails its check; it is deleted and 2.4.0 stays
    // loaded.
    write_bytes(folder / "temp_libcorvane.so", next);  // without a signature
    ASSERT_TRUE(client()->initialize().ok());
    EXPECT_FALSE(std::filesystem::exists(folder / "temp_libcorvane.so"));
    EXPECT_EQ(library_version(), "2.4.0");
}

TEST_F(Initialize, UnsignedOrWronglySignedLibrariesAreNeverLoaded) {
    write_bytes(library, standin);
    // A fresh signer's key is not the configured one, so this signature does not verify.
    write_text(signature_path(library), testing::TestSigner().sign(standin));
    server.put(remote_library, std::string(standin.begin(), standin.end()));  // served without a signature
    const auto result = client()->initialize();
    ASSERT_FALSE(result.ok());
    // The library download succeeds but its signature gets 404, and the error carries the
    // signature URL and the server's body.
    EXPECT_EQ(result.error(), server.url(remote_library) + ".minisig: HTTP 404 <html><body>Not Found</body></html>");
    EXPECT_FALSE(loaded_library_path().has_value());
    // The rejected local library is removed rather than left in place.
    EXPECT_FALSE(std::filesystem::exists(library));
    // The failed download attempt leaves one entry in the download log.
    EXPECT_EQ(read_download_log(read_text(folder / "download-log.json"), unix_now()).size(), 1u);
}

TEST_F(Initialize, LibraryThatFailsToLoadIsDownloadedAgain) {
    place(library, not_loadable());
    auto c = client();
    auto result = c->initialize();
    ASSERT_FALSE(result.ok());
    // `rfind(prefix, 0) == 0` checks that the error starts with the load failure.
    EXPECT_EQ(result.error().rfind("couldn't load " + library.string() + ": ", 0), 0u) << result.error();
    // The same error also carries the failed re-download, joined after "; re-download: ".
    EXPECT_NE(result.error().find("; re-download: " + server.url(remote_library) + ": HTTP 404"), std::string::npos)
        << result.error();

    // The second round serves a signed 2.4.0, and the re-download then replaces the unloadable
    // file.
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

// The build starts but `/status` never answers, so `initialize()` fails, stops the server once and
// leaves no port file.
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

    // The advertised version equals the loaded one, so no update is fetched.
    server.put("/native_libs_v2/version.json", R"({"dynamicBindingVersion":"2.4.0"})");
    check_for_library_update(folder, "linux_amd64", "libcorvane.so");
    EXPECT_FALSE(std::filesystem::exists(pending));

    serve(next);
    // The padded " 2.5.0 " still counts as a newer version.
    server.put("/native_libs_v2/version.json", R"({"dynamicBindingVersion":" 2.5.0 "})");
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        // The stop predicate reads `stop`, so setting it after the update appears ends the loop
        // and lets `join()` return.
        update_check_loop(folder, "linux_amd64", "libcorvane.so", [&] { return stop.load(); }, std::chrono::milliseconds(1), 1);
    });
    // Waits up to 2000 × 5 ms, 10 s, for the update file.
    for (int i = 0; i < 2000 && !std::filesystem::exists(pending); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    loop.join();
    EXPECT_EQ(read_bytes(pending), next);
    // The fetched update is stored with a valid signature but is not loaded now.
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

// The thread ids of the library's update threads; they name themselves once they run.
std::vector<std::string> update_thread_ids() {
    std::vector<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // Thread names are read from `/proc/self/task/<id>/comm`, where the kernel keeps at most
        // 15 characters plus a newline, so the name is compared in that cut form.
        if (read_text(task.path() / "comm") == "kelvra-sdk-upda\n") ids.push_back(task.path().filename().string());
    }
    return ids;
}

int update_threads() { return static_cast<int>(update_thread_ids().size()); }

// Waits up to a minute for `done` to hold for the update threads' ids, then gives them.
template <class Done>
std::vector<std::string> update_threads_once(Done done) {
    // Up to 1200 × 50 ms, one minute; the last ids read are returned whether or not `done` ever
    // held.
    std::vector<std::string> ids = update_thread_ids();
    for (int i = 0; i < 1200 && !done(ids); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ids = update_thread_ids();
    }
    return ids;
}

std::vector<std::string> one_update_thread() {
    return update_threads_once([](const auto& ids) { return ids.size() == 1; });
}

TEST_F(Initialize, ReinitialisationAfterTheServiceDiedKeepsOneUpdateThread) {
    serve(standin);
    auto c = client();
    ASSERT_TRUE(c->initialize().ok());
    const std::vector<std::string> first = one_update_thread();
    ASSERT_EQ(first.size(), 1u);
    // Stops the library's server behind the SDK's back; the returned text is heap memory and is
    // freed at once.
    std::free(standin_export<char* (*)()>("StopGoServer_C")());  // the service goes away
    const auto old_port = *c->service_port();
    ASSERT_TRUE(c->initialize().ok());
    EXPECT_NE(*c->service_port(), old_port);
    // The first one ends at its next step, and the new one runs alone.
    const auto after = update_threads_once([&](const auto& ids) { return ids.size() == 1 && ids != first; });
    EXPECT_EQ(after.size(), 1u);
    EXPECT_NE(after, first);
}

TEST_F(Initialize, AShutdownDuringASlowDownloadLeavesNoUpdateThread) {
    serve(standin);
    // The library request is held open until `let_go()`, so `initialize()` stays inside the
    // download.
    server.hold(remote_library);
    auto c = client();
    // Starts as an error so an initialisation that never ran fails the check below.
    base::Status result = base::Error{"not run"};
    std::thread initialising([&] { result = c->initialize(); });
    ASSERT_TRUE(server.wait_for_held_request(std::chrono::seconds(60)));
    // Consent is revoked while the library is still downloading: the shutdown waits for the initialisation.
    std::thread stopping([&] { c->shutdown_session(); });
    // Waits up to 6000 × 10 ms, one minute, for the shutdown to raise the stop flag before the
    // download is released.
    for (int i = 0; i < 6000 && !c->stop_flag()->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.let_go();
    initialising.join();
    stopping.join();
    // The held initialisation itself succeeds, but the shutdown that waited for it leaves no
    // service and no update thread.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(c->stop_flag()->load());
    EXPECT_FALSE(c->is_service_running());
    EXPECT_EQ(update_threads(), 0);

    ASSERT_TRUE(c->initialize().ok());  // a later initialisation has its update thread again
    EXPECT_EQ(one_update_thread().size(), 1u);
}

TEST_F(Initialize, LibraryFoldersAreTheUsersOwnWhateverTheUmask) {
    serve(standin);
    ClientOptions options;
    options.api_key = "key-1";
    options.device_name = "Dayglass";
    options.storage_dir = temp.path() / "sdk";
    auto c = *SdkClient::create(options);
    clients.push_back(c);
    // With umask 0, any folder made without explicit modes would be open to everyone; the umask is
    // process-wide and is restored at once.
    const mode_t previous = ::umask(0);
    const auto result = c->initialize();
    ::umask(previous);
    ASSERT_TRUE(result.ok()) << result.error();
    for (const auto& folder : {temp.path() / "sdk", temp.path() / "sdk" / "native_libs_v2", library_folder(temp.path() / "sdk"),
                               temp.path() / "sdk" / "corvane_data"}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        // `07777` keeps the permission bits together with setuid, setgid and sticky, so 0700 means
        // owner-only and nothing more.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

// The library is swapped for another (loadable, not signed by the publisher) right after its bytes were read
// for the check: what is loaded is what was checked.
TEST_F(Initialize, ALibrarySwappedRightAfterItsCheckIsNeverLoaded) {
    serve(standin);
    write_bytes(library, standin);
    // The signature is a FIFO (reached through a second name that stays): every read of it waits for the
    // test, and at the first one the library's bytes have been read and the file is replaced.
    const auto fifo = folder / "signature-fifo";
    // Each open of a FIFO for writing waits until a reader opens it, so the thread below runs
    // exactly when the SDK reads the signature.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A hard link keeps `signature-fifo` as a second name, so the test can still reach the FIFO
    // whatever the SDK does to the signature's own name.
    std::filesystem::create_hard_link(fifo, signature_path(library));
    std::atomic<bool> done{false};
    std::thread serving([&] {
        bool swapped = false;
        while (true) {
            // Waits here until the SDK, or the test after `initialize()`, opens the FIFO for
            // reading.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || done.load()) {
                if (fd >= 0) ::close(fd);
                return;
            }
            // Only on the first read is the library replaced by 2.5.0, whose bytes do not match
            // the signature handed out.
            if (!swapped) {
                swapped = true;
                write_bytes(folder / "swap", next);
                std::filesystem::rename(folder / "swap", library);
            }
            // Always the signature of the 2.4.0 bytes, so only bytes read before the swap can
            // verify.
            const std::string text = signer.sign(standin);
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
        }
    });
    const auto result = client()->initialize();
    done = true;
    // A non-blocking read open succeeds with no writer and wakes the writer's blocking open, which
    // then sees `done` and returns.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
    serving.join();
    ::close(reader);
    ASSERT_TRUE(result.ok()) << result.error();
    // 2.4.0 is loaded: the bytes checked before the swap, not the 2.5.0 file now at the library
    // path.
    EXPECT_EQ(library_version(), "2.4.0");
}

// A service of another user (nobody, through setpriv; CI runs as root) on the port the port file names.
class ForeignService {
public:
    // Runs the listener as uid and gid 65534 with no extra groups through `setpriv`, with its
    // standard output piped back; its first line is the port it listens on.
    ForeignService() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // `dup2` into standard output clears close-on-exec on the copy, so only the child's
        // standard output stays open across the spawn.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string program = FOREIGN_LISTENER;
        std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        if (spawned != 0) throw std::runtime_error("cannot start the foreign service");
        const auto line = dayglass::testing::read_line(out_, "the foreign service's port");
        if (!line) {
            (void)requests();  // ends it
            throw std::runtime_error(line.error());
        }
        port_ = static_cast<std::uint16_t>(std::stoi(*line));
    }
    ~ForeignService() { (void)requests(); }
    std::uint16_t port() const { return port_; }
    // Ends it; every request line it received.
    std::string requests() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            char buffer[4096];
            for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) received_.append(buffer, static_cast<std::size_t>(n));
            ::close(out_);
        }
        return received_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::uint16_t port_ = 0;
    std::string received_;
};

TEST_F(Initialize, AServiceOfAnotherUserOnThePortFilePortIsNotAdoptedAndGetsNoKey) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as a second user";
    }
    place(library, standin);
    ForeignService foreign;
    // The foreign service answers `/status`, so what follows is a refusal of a live service, not a
    // dead port.
    ASSERT_TRUE(local_agent(std::chrono::seconds(10)).get("http://127.0.0.1:" + std::to_string(foreign.port()) + "/status").ok());
    auto c = client();
    write_text(c->port_file(), std::to_string(foreign.port()));
    const auto result = c->initialize();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_NE(*c->service_port(), foreign.port());
    EXPECT_EQ(port_in_file(*c), *c->service_port());
    const auto started = c->start_service();
    ASSERT_TRUE(started.ok()) << started.error();
    // `service_alive` is false for the foreign port although it answers.
    EXPECT_FALSE(service_alive(foreign.port()));
    EXPECT_EQ(local_request("POST", foreign.port(), "/start", {{"apikey", "key-1"}}).error(),
              "/start: port " + std::to_string(foreign.port()) + " is not held by this user");
    const std::string received = foreign.requests();
    EXPECT_EQ(received.find("/start"), std::string::npos) << received;
    EXPECT_EQ(received.find("key-1"), std::string::npos) << received;
}

// This process has loaded no library, which holds because each case runs in its own process.
TEST(LibraryFatal, WithoutALibraryNothingHappens) {
    EXPECT_EQ(call_library_fatal_for_tests(), LibraryFatalOutcome::not_loaded);
}

TEST_F(Initialize, LibraryFatalEndsTheProcessWithCodeTwo) {
    // The threadsafe style runs the death test in a fresh run of the test program instead of a
    // plain fork of a process that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    serve(standin);
    ASSERT_TRUE(client()->initialize().ok());
    // The child must exit with code 2 and write a message matching "fatal error: corvane" to
    // standard error.
    EXPECT_EXIT(call_library_fatal_for_tests(), ::testing::ExitedWithCode(2), "fatal error: corvane");
}

}  // namespace
}  // namespace kelvra::sdk
