// Our stand-in for the closed sharing library: a C-ABI shared object with the library's exports, running a
// small local service on 127.0.0.1 that answers /status, /start and /stop. Switches (environment variables,
// read at each call) make it fail the ways the SDK must handle:
//   CORVANE_STANDIN_START_ERROR   StartGoServer_C returns this text instead of starting
//   CORVANE_STANDIN_NO_SERVICE    StartGoServer_C reports success but serves nothing
//   CORVANE_STANDIN_STATUS_BODY   /status answers with this body (200, as given)
//   CORVANE_STANDIN_DELAY_MS      every request is answered after this many milliseconds
//   CORVANE_STANDIN_VERSION       GetVersion_C returns this instead of the built version
// CorvaneTestFatal_C ends the process the way the library does after a fatal error of its own.
// A running service also takes a switch while it runs, through a request only the stand-in understands:
//   POST /standin/status?answer=silent   /status stops answering: each request is held without an answer
//                                        until the switch is cleared or the server stops (after a minute it
//                                        gets HTTP 503)
//   POST /standin/status?answer=normal   /status answers again
//   POST /standin/fatal                  the library's fatal error, as CorvaneTestFatal_C: no answer, the
//                                        process ends at once
//   POST /standin/exit                   the library ends the process through the C library's exit(2), so the
//                                        application's own exit path runs on the library's thread
// StopGoServer_C clears it, so a service started again answers.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <httplib.h>

#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// How the library ends the process after a fatal error of its own: its error text, then the exit system call
// with code 2, running nothing of the application's on the way out.
[[noreturn]] void end_with_fatal_error() {
    std::fputs("fatal error: corvane: fault requested through the test entry point\n", stderr);
    std::fflush(stderr);
    _exit(2);
}

struct Service {
    std::mutex lock;
    std::condition_variable status_switched;  // signalled when `status_silent` is cleared
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    bool sharing = false;
    bool status_silent = false;
    int stops = 0;
    std::string storage_dir;
    std::string log_file;
    std::string last_start;  // the query of the last accepted /start, form-encoded
};

Service& service() {
    static Service* const instance = new Service;  // lives as long as the process
    return *instance;
}

char* copy_text(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

std::string switch_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void maybe_delay() {
    const std::string delay = switch_value("CORVANE_STANDIN_DELAY_MS");
    if (!delay.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
}

void answer(httplib::Response& response, int status, const std::string& body) {
    response.status = status;
    response.set_content(body, "application/json");
}

void clear_status_silence(Service& s) {
    s.status_silent = false;
    s.status_switched.notify_all();
}

// True once /status may answer; false when it was still switched off after a minute. The bound keeps a
// forgotten switch from holding a server thread for good.
bool wait_until_status_answers() {
    Service& s = service();
    std::unique_lock lock(s.lock);
    return s.status_switched.wait_for(lock, std::chrono::minutes(1), [&s] { return !s.status_silent; });
}

void install_routes(httplib::Server& server) {
    server.Get("/status", [](const httplib::Request&, httplib::Response& response) {
        maybe_delay();
        if (!wait_until_status_answers()) return answer(response, 503, R"({"msg":"status switched off"})");
        const std::string fixed = switch_value("CORVANE_STANDIN_STATUS_BODY");
        if (!fixed.empty()) {
            response.set_content(fixed, "text/plain");
            return;
        }
        std::lock_guard lock(service().lock);
        answer(response, 200, service().sharing ? R"({"current_status":1})" : R"({"current_status":0})");
    });
    server.Post("/start", [](const httplib::Request& request, httplib::Response& response) {
        maybe_delay();
        std::lock_guard lock(service().lock);
        if (request.get_param_value("apikey").empty()) return answer(response, 400, R"({"msg":"apikey is required"})");
        if (service().sharing) return answer(response, 409, R"({"msg":"already running"})");
        service().sharing = true;
        std::string query;
        for (const auto& [name, value] : request.params) {
            if (!query.empty()) query += '\n';
            query.append(name).append("=").append(value);
        }
        service().last_start = query;
        answer(response, 200, R"({"success":true})");
    });
    server.Post("/stop", [](const httplib::Request&, httplib::Response& response) {
        maybe_delay();
        std::lock_guard lock(service().lock);
        if (!service().sharing) return answer(response, 409, R"({"message":"not running"})");
        service().sharing = false;
        answer(response, 200, R"({"success":true})");
    });
    server.Post("/standin/fatal", [](const httplib::Request&, httplib::Response&) { end_with_fatal_error(); });
    server.Post("/standin/exit", [](const httplib::Request&, httplib::Response&) { std::exit(2); });
    server.Post("/standin/status", [](const httplib::Request& request, httplib::Response& response) {
        const std::string mode = request.get_param_value("answer");
        if (mode != "silent" && mode != "normal") return answer(response, 400, R"({"msg":"answer must be silent or normal"})");
        std::lock_guard lock(service().lock);
        if (mode == "silent") {
            service().status_silent = true;
        } else {
            clear_status_silence(service());
        }
        answer(response, 200, R"({"success":true})");
    });
}

}  // namespace

// Keeps the library above the SDK's smallest accepted size, as the real library is.
CORVANE_EXPORT __attribute__((used)) const unsigned char corvane_standin_padding[1280 * 1024] = {1};

CORVANE_EXPORT char* StartGoServer_C(int port) {
    const std::string failure = switch_value("CORVANE_STANDIN_START_ERROR");
    if (!failure.empty()) return copy_text(failure);
    if (std::getenv("CORVANE_STANDIN_NO_SERVICE") != nullptr) return nullptr;
    Service& s = service();
    std::lock_guard lock(s.lock);
    if (s.server) return copy_text("server already running");
    auto server = std::make_unique<httplib::Server>();
    install_routes(*server);
    if (!server->bind_to_port("127.0.0.1", port)) return copy_text("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind failed");
    s.server = std::move(server);
    s.thread = std::thread([server = s.server.get()] {
        pthread_setname_np(pthread_self(), "corvane-http");
        server->listen_after_bind();
    });
    return nullptr;
}

CORVANE_EXPORT char* StopGoServer_C() {
    Service& s = service();
    std::unique_lock lock(s.lock);
    s.stops += 1;
    auto server = std::move(s.server);
    auto thread = std::move(s.thread);
    s.sharing = false;
    clear_status_silence(s);  // held /status requests end, so the server's threads can be joined
    lock.unlock();  // handlers take the lock while the server ends
    if (server) server->stop();
    if (thread.joinable()) thread.join();
    return copy_text("stopped");
}

CORVANE_EXPORT char* GetVersion_C() {
    const std::string version = switch_value("CORVANE_STANDIN_VERSION");
    return copy_text(version.empty() ? CORVANE_STANDIN_VERSION : version);
}

#ifndef CORVANE_STANDIN_INCOMPLETE  // the incomplete build stands for a library without a required export
CORVANE_EXPORT void FreeCString_C(char* text) { std::free(text); }
#endif

CORVANE_EXPORT char* GetDeviceId_C() {
    Service& s = service();
    std::lock_guard lock(s.lock);
    const std::string file = s.storage_dir.empty() ? std::string() : s.storage_dir + "/device-id";
    if (!file.empty()) {
        std::ifstream in(file);
        std::string id;
        if (std::getline(in, id) && !id.empty()) return copy_text(id);
    }
    std::random_device random;
    char id[33];
    for (int i = 0; i < 32; ++i) id[i] = "0123456789abcdef"[random() % 16];
    id[32] = '\0';
    if (!file.empty()) std::ofstream(file) << id;
    return copy_text(id);
}

CORVANE_EXPORT void SetStorageDir_C(const char* path) {
    std::lock_guard lock(service().lock);
    service().storage_dir = path;
}

CORVANE_EXPORT void SetLogFile_C(const char* path) {
    std::lock_guard lock(service().lock);
    service().log_file = path;
    std::ofstream(path, std::ios::app) << "corvane stand-in " << CORVANE_STANDIN_VERSION << " logging\n";
}

CORVANE_EXPORT void CorvaneTestFatal_C() { end_with_fatal_error(); }

// For tests: how often StopGoServer_C was called, and the last accepted /start's parameters (name=value lines).
CORVANE_EXPORT int CorvaneStandinStopCount_C() {
    std::lock_guard lock(service().lock);
    return service().stops;
}

CORVANE_EXPORT char* CorvaneStandinLastStart_C() {
    std::lock_guard lock(service().lock);
    return copy_text(service().last_start);
}
