// A service of another user for the SDK's tests (started through setpriv): listens on 127.0.0.1 at a port of
// the system's choice, prints that port on a line of its own, then one line per request ("<method> <target>")
// and answers every request with success until it is ended.
#include <httplib.h>

#include <cstdio>

int main() {
    httplib::Server server;
    server.set_logger([](const httplib::Request& request, const httplib::Response&) {
        std::printf("%s %s\n", request.method.c_str(), request.target.c_str());
        std::fflush(stdout);
    });
    server.Get("/status", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"current_status":1})", "application/json");
    });
    server.Post(".*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"success":true})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
