// What a real page sees on the GTK backend: the injected page API, events, the asset scheme and its headers,
// and the refusal of calls from pages that are not the application's.
#include <gtest/gtest.h>

#include <thread>

#include "gtk/gtk_testing.hpp"
#include "webshell/app.hpp"
#include "webshell_test_assets.hpp"

using namespace webshell;
using namespace std::chrono_literals;
namespace t = webshell::detail::testing;

namespace {

// The policy the app is configured with; the asset test expects the served header to carry the
// first script hash inserted after 'self' in default-src.
constexpr const char* kCsp = "default-src 'self'; img-src 'self' data:";

// Builds an application with an "emit" command and one window of the test page, runs `body` on a second
// thread while the loop runs here.
void with_page(const std::function<void(const AppHandle&, const Window&)>& body) {
    std::atomic<int> calls{0};
    Builder builder;
    // "ordered" answers members in the order written, with an invalid UTF-8 byte inside; "emit"
    // emits the named event with the given payload; every other name is unhandled.
    builder.backend(Backend::Gtk).commands([&calls](const AppHandle& h, Invoke& call) {
        ++calls;
        if (call.command() == "ordered") {
            OrderedJson value = OrderedJson::object();
            value["zeta"] = 1;
            value["alpha"] = {{"y", "bad\xff"}, {"x", 3}};
            call.resolve(value);
            return true;
        }
        if (call.command() != "emit") return false;
        (void)h.emit(call.arg<std::string>("name").value_or("?"), call.arg<Json>("payload").value_or(nullptr));
        call.resolve(nullptr);
        return true;
    });
    AppConfig config;
    config.assets = &webshell_test_assets();
    config.csp = kCsp;
    auto app = builder.build(config);
    ASSERT_TRUE(app.ok()) << app.error();
    AppHandle handle = app->handle();
    // app->run() keeps this thread busy in the loop, so creating the window and running the page
    // scripts happen on a worker thread; the worker always calls exit(0), so run returns and join
    // completes even after a failure.
    std::thread worker([&] {
        WindowConfig w;
        w.label = "main";
        w.visible = false;
        auto window = handle.create_window(w);
        if (!window.ok()) {
            ADD_FAILURE() << window.error();
        } else if (auto loaded = t::wait_page_loaded(*window, 30s); !loaded) {
            ADD_FAILURE() << loaded.error();
        } else {
            body(handle, *window);
        }
        handle.exit(0);
    });
    // run returns the code the worker passed to exit.
    EXPECT_EQ(app->run(), 0);
    worker.join();
}

// Runs script as an async function body in the page with args, waiting up to 30 s; a failure is
// recorded and null is returned so the caller's checks still run.
Json page(const Window& window, const std::string& script, const Json& args = Json::object()) {
    auto r = t::run_page_script(window, script, args, 30s);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value_or(nullptr);
}

}  // namespace

TEST(Page, EventsReachListenersUntilTheyUnlisten) {
    with_page([](const AppHandle&, const Window& window) {
        Json seen = page(window, R"(
            const api = window.__WEBSHELL__;
            const first = [];
            const second = [];
            const stop = api.event.listen('demo://tick', (e) => first.push(e));
            api.event.listen('demo://tick', (e) => second.push(e.payload));
            api.event.listen('demo://other', (e) => second.push('other'));
            const delivered = (n) => new Promise((resolve) => {
                const un = api.event.listen('demo://tick', () => { if (second.length >= n) { un(); resolve(); } });
            });
            let wait = delivered(1);
            await api.core.invoke('emit', { name: 'demo://tick', payload: { n: 1, text: 'é\u2028' } });
            await wait;
            stop();
            wait = delivered(2);
            await api.core.invoke('emit', { name: 'demo://tick', payload: [2] });
            await wait;
            return { first, second, frozen: Object.isFrozen(api), type: typeof stop };
        )");
        // The first listener got the whole event object, with its name and payload, and only the
        // first tick, because stop() removed it before the second one; é and U+2028 arrive
        // unchanged.
        EXPECT_EQ(seen["first"], Json::parse(R"([{"event":"demo://tick","payload":{"n":1,"text":"é\u2028"}}])"));
        EXPECT_EQ(seen["second"], Json::parse(R"([{"n":1,"text":"é\u2028"},[2]])"));
        // The injected API object is frozen, and listen returns its unlisten function.
        EXPECT_EQ(seen["frozen"], true);
        EXPECT_EQ(seen["type"], "function");
    });
}

TEST(Page, AnswersArriveWithTheirMembersInTheOrderTheCommandWroteThem) {
    with_page([](const AppHandle&, const Window& window) {
        Json seen = page(window, R"(
            const value = await window.__WEBSHELL__.core.invoke('ordered');
            return { keys: Object.keys(value), inner: Object.keys(value.alpha), text: value.alpha.y };
        )");
        // Member order of the command's answer is kept through to the page, at both levels.
        EXPECT_EQ(seen["keys"], Json({"zeta", "alpha"}));
        EXPECT_EQ(seen["inner"], Json({"y", "x"}));
        // The invalid byte arrives in the page replaced by U+FFFD.
        EXPECT_EQ(seen["text"], "bad\xEF\xBF\xBD");
    });
}

TEST(Page, AssetsAreServedWithTheirTypeAndPolicyAndUnknownPathsAre404) {
    with_page([](const AppHandle& app, const Window& window) {
        Json r = page(window, R"(
            const one = async (path) => {
                const res = await fetch(path);
                return { status: res.status, type: res.headers.get('content-type'),
                         csp: res.headers.get('content-security-policy'), size: (await res.text()).length };
            };
            return { index: await one('/index.html'), css: await one('style.css'), missing: await one('/nope.js'),
                     origin: location.origin, loaded: document.documentElement.dataset.loaded || null };
        )");
        // The expected header is kCsp with the assets' first script hash added to default-src.
        const std::string expected_csp =
            "default-src 'self' " + std::string(app.assets().script_hashes()[0]) + "; img-src 'self' data:";
        EXPECT_EQ(r["index"]["status"], 200);
        EXPECT_EQ(r["index"]["type"], "text/html");
        EXPECT_EQ(r["index"]["csp"], expected_csp);
        // The body length read by the page must equal the stored size of the asset.
        EXPECT_EQ(r["index"]["size"], app.assets().get("/index.html")->bytes.size());
        // The relative 'style.css' resolves against the page's own location.
        EXPECT_EQ(r["css"]["type"], "text/css");
        EXPECT_EQ(r["missing"]["status"], 404);
        // Pages are served from the asset scheme at this origin.
        EXPECT_EQ(r["origin"], "webshell://localhost");
        EXPECT_EQ(r["loaded"], "yes");  // the page's module script ran under the policy
    });
}

TEST(Page, CallsFromOtherPagesAreRefused) {
    with_page([](const AppHandle&, const Window& window) {
        // A data: URL replaces the application's page in the same window; the script below still
        // reaches the injected API there, but the call is refused by origin.
        ASSERT_TRUE(t::load_uri(window, "data:text/html,<p>elsewhere</p>").ok());
        ASSERT_TRUE(t::wait_page_loaded(window, 30s).ok());
        Json r = page(window, R"(
            try {
                await window.__WEBSHELL__.core.invoke('emit', { name: 'x', payload: 1 });
                return 'answered';
            } catch (e) {
                return e;
            })");
        // The rejection value caught in the page is the error text itself.
        EXPECT_EQ(r, "command emit refused: the calling page is not one of the application's pages");
    });
}
