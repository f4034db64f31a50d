// webshell-demo: opens a window with a tiny embedded page that calls a command ("greet") and listens to an
// event ("demo://pong", emitted by the command "ping"). Prints one line per step on standard output:
//   ready / round trip: <payload> / exit <code>
// Options: --hidden (build the window hidden, for measuring idle wake-ups).
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "webshell/app.hpp"
#include "webshell_demo_assets.hpp"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool commands(const webshell::AppHandle& app, webshell::Invoke& call) {
    if (call.command() == "greet") {
        auto name = call.arg<std::string>("name");
        if (!name) return call.reject(name.error()), true;
        call.resolve("hello " + *name);
    } else if (call.command() == "ping") {
        // Answered from the async runtime, then the event comes back to every page.
        app.spawn([app, responder = call.take_responder()]() mutable {
            (void)app.emit("demo://pong", webshell::Json{{"count", 1}});
            responder.resolve(nullptr);
        });
    } else if (call.command() == "report") {
        auto received = call.arg<webshell::Json>("received");
        if (!received) return call.reject(received.error()), true;
        say("round trip: " + received->dump());
        call.resolve(nullptr);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool hidden = false;
    for (int i = 1; i < argc; ++i) hidden = hidden || std::strcmp(argv[i], "--hidden") == 0;

    webshell::AppConfig config;
    config.product_name = "webshell demo";
    config.csp = "default-src 'self'; style-src 'self'";
    config.assets = &webshell_demo_assets();

    webshell::Builder builder;
    builder.commands(commands);
    auto app = builder.build(config);
    if (!app) {
        std::fprintf(stderr, "webshell-demo: %s\n", app.error().c_str());
        return 1;
    }
    return app->run([hidden](const webshell::AppHandle& h, const webshell::RunEvent& event) {
        if (event.kind == webshell::RunEvent::Kind::Exit) {
            say("exit " + std::to_string(event.exit_code));
            return;
        }
        say("ready");
        // Windows are made off the event-loop thread, which create_window waits for.
        std::thread([h, hidden] {
            webshell::WindowConfig window;
            window.label = "main";
            window.title = "webshell demo";
            window.width = 480;
            window.height = 240;
            window.visible = !hidden;
            window.on_event = [h](const webshell::Window&, webshell::WindowEvent& e) {
                if (e.kind == webshell::WindowEvent::Kind::CloseRequested) h.exit(0);
            };
            if (auto made = h.create_window(window); !made) {
                std::fprintf(stderr, "webshell-demo: %s\n", made.error().c_str());
                h.exit(1);
            }
        }).detach();
    });
}
