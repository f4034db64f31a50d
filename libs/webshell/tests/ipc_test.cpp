// IPC routing, the access list, origins, responders and typed arguments, on the headless backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "support/loop_thread.hpp"
#include "webshell/app.hpp"
#include "webshell/headless.hpp"

using namespace webshell;
using namespace std::chrono_literals;
using webshell::testing::LoopThread;

namespace {

// Fixture: a headless app with a service named "kelvra" and application commands, two windows
// "main" and "other", and per-command counters for both handlers, so refusal tests can prove that
// no handler ran.
class Ipc : public ::testing::Test {
protected:
    void SetUp() override {
        Service shell;
        shell.name = "kelvra";
        // Counting happens before the name check, so every service command that gets past routing
        // is counted, handled or not; only "info" and "secret" are answered, with the calling
        // window's label.
        shell.commands = [this](const AppHandle&, Invoke& call) {
            ++service_runs[call.command()];
            if (call.command() == "info" || call.command() == "secret") {
                call.resolve(Json{{"window", call.window()}});
                return true;
            }
            return false;
        };
        Builder builder;
        builder.backend(Backend::Headless).plugin(std::move(shell)).commands([this](const AppHandle& h, Invoke& call) {
            ++app_runs[call.command()];
            const auto& name = call.command();
            if (name == "greet") {
                // The getter returns a result whose error text already names the command and the
                // argument, so it is passed on unchanged.
                auto who = call.arg<std::string>("name");
                if (!who) {
                    call.reject(who.error());
                } else {
                    call.resolve("hello " + *who);
                }
            } else if (name == "later") {
                // take_responder moves the answer out of the call, so the handler can return true
                // at once while a spawned task answers later; the page then gets 7.
                h.spawn([responder = call.take_responder()]() mutable { responder.resolve(7); });
            } else if (name == "twice") {
                // Only the first answer counts: the routing test expects 1, and the second resolve
                // and the reject are ignored.
                call.resolve(1);
                call.resolve(2);
                call.reject("three");
            } else if (name == "ordered") {
                // OrderedJson keeps members in insertion order; the text test expects zeta before
                // alpha and y before x.
                OrderedJson value = OrderedJson::object();
                value["zeta"] = 1;
                value["alpha"] = {{"y", 2}, {"x", 3}};
                call.resolve(value);
            } else if (name == "not_utf8") {
                // "\xff" is not valid UTF-8; the page is expected to receive it replaced, not to
                // see the answer refused.
                call.resolve(Json{{"text", "bad\xff"}});
            } else if (name == "not_utf8_error") {
                call.reject("bad\xfe");
            } else if (name == "forgotten") {
                // taken, never answered
            } else if (name == "throws") {
                // A throw from a handler is turned into the rejection "command throws failed:
                // boom".
                throw std::runtime_error("boom");
            } else {
                // Returning false marks the command as unhandled, which callers see as "not
                // found".
                return false;
            }
            return true;
        });
        AppConfig config;
        // Only window "main" gets a capability: the served "info", the unanswered "nothing", and
        // "plugin:ghost|x" of a service that is never registered. "secret" is left out, so it is
        // refused even though the service would answer it. Application commands such as greet are
        // not listed, yet they work from "main".
        config.access.capabilities.push_back(
            Capability{"main", {"plugin:kelvra|info", "plugin:kelvra|nothing", "plugin:ghost|x"}});
        auto built = builder.build(std::move(config));
        ASSERT_TRUE(built.ok()) << built.error();
        // The loop is built over *app after it exists; TearDown resets them in reverse order.
        app.emplace(std::move(*built));
        loop.emplace(*app);
        for (const char* label : {"main", "other"}) {
            WindowConfig w;
            w.label = label;
            // Both windows are needed: "other" has no capability and checks that access is granted
            // per window.
            ASSERT_TRUE(app->handle().create_window(w).ok());
        }
        driver = HeadlessDriver::of(app->handle());
        // Later calls dereference driver, so a null pointer must stop the test here.
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        // The loop thread, built over the App, is stopped before the App is destroyed.
        loop.reset();
        app.reset();
    }

    // Sends a command as if from a page in `window` at `origin` (the asset origin by default) and
    // waits up to 5 s; a timeout becomes the error "no answer", so a hung command fails its
    // assertion instead of blocking the test.
    Answer call(std::string_view command, Json args = Json::object(), std::string_view window = "main",
                std::string_view origin = kAssetOrigin) {
        auto future = driver->invoke(window, command, std::move(args), origin);
        if (future.wait_for(5s) != std::future_status::ready) return base::Error{"no answer"};
        return future.get();
    }

    std::optional<App> app;
    std::optional<LoopThread> loop;
    HeadlessDriver* driver = nullptr;
    std::map<std::string, int> app_runs;
    std::map<std::string, int> service_runs;
};

}  // namespace

TEST_F(Ipc, RoutesServiceAndApplicationCommands) {
    // value_or(nullptr) turns an error into null, so a failed call shows up as a mismatch rather
    // than a throw.
    EXPECT_EQ(call("greet", {{"name", "Ada"}}).value_or(nullptr), "hello Ada");
    EXPECT_EQ(call("plugin:kelvra|info").value_or(nullptr), (Json{{"window", "main"}}));
    EXPECT_EQ(call("later").value_or(nullptr), 7);
    EXPECT_EQ(call("twice").value_or(nullptr), 1);
    // Null arguments are not refused like an array: they reach the handler, which finds no name
    // and rejects with the getter's text.
    EXPECT_EQ(call("greet", nullptr).error(), "command greet: missing required argument name");
}

TEST_F(Ipc, ThePageReceivesOrderedMembersInTheirOrderAndTextThatIsNotUtf8Replaced) {
    const auto text = [&](std::string_view command) {
        // invoke_text returns the serialized envelope the page receives: {"ok":true,"value":...}
        // or {"ok":false,"error":...}.
        auto future = driver->invoke_text("main", command);
        return future.wait_for(5s) == std::future_status::ready ? future.get() : std::string("no answer");
    };
    EXPECT_EQ(text("ordered"), R"({"ok":true,"value":{"zeta":1,"alpha":{"y":2,"x":3}}})");
    EXPECT_EQ(text("greet"), R"({"ok":false,"error":"command greet: missing required argument name"})");
    // 0xff becomes EF BF BD, the UTF-8 form of U+FFFD, in values and in error texts alike.
    EXPECT_EQ(text("not_utf8"), "{\"ok\":true,\"value\":{\"text\":\"bad\xEF\xBF\xBD\"}}");
    EXPECT_EQ(text("not_utf8_error"), "{\"ok\":false,\"error\":\"bad\xEF\xBF\xBD\"}");
}

TEST_F(Ipc, RefusesWithClearTextsAndRunsNothing) {
    struct Case {
        const char* command;
        Json args;
        const char* window;
        const char* origin;
        const char* error;
    };
    // Reasons, in order: secret not granted; info not granted to "other"; command names are
    // case-sensitive; a granted command of an unregistered service; a service name with no
    // "|command"; a foreign origin; an origin whose host only starts with localhost, so matching
    // is exact; an empty origin; array arguments.
    const Case cases[] = {
        {"plugin:kelvra|secret", Json::object(), "main", "webshell://localhost",
         "command plugin:kelvra|secret is not allowed for window main"},
        {"plugin:kelvra|info", Json::object(), "other", "webshell://localhost",
         "command plugin:kelvra|info is not allowed for window other"},
        {"plugin:kelvra|Info", Json::object(), "main", "webshell://localhost",
         "command plugin:kelvra|Info is not allowed for window main"},
        {"plugin:ghost|x", Json::object(), "main", "webshell://localhost", "command plugin:ghost|x not found"},
        {"plugin:kelvra", Json::object(), "main", "webshell://localhost", "command plugin:kelvra not found"},
        {"greet", {{"name", "x"}}, "main", "https://example.com",
         "command greet refused: the calling page is not one of the application's pages"},
        {"greet", {{"name", "x"}}, "main", "webshell://localhost.example.com",
         "command greet refused: the calling page is not one of the application's pages"},
        {"plugin:kelvra|info", Json::object(), "main", "",
         "command plugin:kelvra|info refused: the calling page is not one of the application's pages"},
        {"greet", Json::array({"x"}), "main", "webshell://localhost", "command greet: arguments must be a JSON object"},
    };
    for (const auto& c : cases) {
        // The trace labels each failure with its command, since the cases share one assertion
        // line.
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call(c.command, c.args, c.window, c.origin).error(), c.error);
    }
    // Both maps empty means every case, the "not found" ones included, was stopped before reaching
    // a handler.
    EXPECT_TRUE(app_runs.empty());
    EXPECT_TRUE(service_runs.empty());
}

TEST_F(Ipc, UnhandledDroppedAndFailingCommandsAreRejected) {
    EXPECT_EQ(call("get_todya").error(), "command get_todya not found");
    // Although granted, the service returns false for it, so it is reported exactly like an
    // unknown command.
    EXPECT_EQ(call("plugin:kelvra|nothing").error(), "command plugin:kelvra|nothing not found");
    // The handler returns true but never answers; dropping the unanswered responder produces this
    // rejection.
    EXPECT_EQ(call("forgotten").error(), "command forgotten ended without an answer");
    // The exception's what() text follows "failed: ".
    EXPECT_EQ(call("throws").error(), "command throws failed: boom");
}

TEST_F(Ipc, EmittedEventsAreRecordedInOrder) {
    AppHandle h = app->handle();
    ASSERT_TRUE(h.emit("kelvra://visible", true).ok());
    ASSERT_TRUE(h.emit("dayglass://update", nullptr).ok());
    ASSERT_TRUE(h.emit("kelvra://visible", false).ok());
    // Successive waits on one name return that name's emits in order, true and then false; a third
    // wait finds none and returns nullopt after 10 ms.
    EXPECT_EQ(driver->wait_for_emit("kelvra://visible", 5s), Json(true));
    EXPECT_EQ(driver->wait_for_emit("kelvra://visible", 5s), Json(false));
    EXPECT_EQ(driver->wait_for_emit("kelvra://visible", 10ms), std::nullopt);
    // emitted() still lists all three emits in emit order, the other name included, after the
    // waits.
    auto all = driver->emitted();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].name, "dayglass://update");
    // An empty event name is refused.
    EXPECT_FALSE(h.emit("", 1).ok());
}

TEST(InvokeArgs, TypedGettersNameTheArgumentAndTheCommand) {
    // An Invoke built directly with a default Responder, so only the argument getters are
    // exercised.
    Invoke call("set_autostart", "main",
                Json{{"enabled", true},
                     {"text", "x"},
                     {"big", 18446744073709551615ull},
                     {"neg", -3},
                     {"frac", 1.5},
                     {"nul", nullptr},
                     {"obj", Json::object()}},
                Responder{});
    EXPECT_EQ(call.arg<bool>("enabled").value_or(false), true);
    EXPECT_EQ(call.arg<std::string>("text").value_or(""), "x");
    // 18446744073709551615 is 2^64 - 1, the largest uint64; read as int64 it fails as too large.
    EXPECT_EQ(call.arg<std::uint64_t>("big").value_or(0), 18446744073709551615ull);
    EXPECT_EQ(call.arg<std::int64_t>("neg").value_or(0), -3);
    EXPECT_EQ(call.arg<double>("frac").value_or(0), 1.5);
    // An integer also reads as a double: -3 gives -3.0.
    EXPECT_EQ(call.arg<double>("neg").value_or(0), -3.0);
    // arg<Json> returns a null member as null; a missing one is still an error.
    EXPECT_EQ(call.arg<Json>("nul").value_or(1), Json(nullptr));
    // For optional types, a missing or null argument gives nullopt, while a present value of the
    // wrong type is still an error.
    EXPECT_EQ(call.arg<std::optional<bool>>("missing").value_or(true), std::nullopt);
    EXPECT_EQ(call.arg<std::optional<std::string>>("nul").value_or("x"), std::nullopt);
    EXPECT_EQ(call.arg<std::optional<std::string>>("text").value_or(std::nullopt), "x");

    // Each error text names the command, the argument, the expected type and the JSON type that
    // was found.
    const std::pair<base::Result<bool>, const char*> bools[] = {
        {call.arg<bool>("missing"), "command set_autostart: missing required argument missing"},
        {call.arg<bool>("text"), "command set_autostart: argument text must be a bool, not a string"},
        {call.arg<bool>("nul"), "command set_autostart: argument nul must be a bool, not null"},
    };
    for (const auto& [result, text] : bools) EXPECT_EQ(result.error(), text);
    EXPECT_EQ(call.arg<std::uint64_t>("neg").error(),
              "command set_autostart: argument neg must be a non-negative integer, not an integer");
    // The found-type word tells -3 ("an integer") apart from 1.5 ("a number").
    EXPECT_EQ(call.arg<std::uint64_t>("frac").error(),
              "command set_autostart: argument frac must be a non-negative integer, not a number");
    EXPECT_EQ(call.arg<std::int64_t>("big").error(),
              "command set_autostart: argument big is too large for an integer");
    EXPECT_EQ(call.arg<std::string>("obj").error(),
              "command set_autostart: argument obj must be a string, not an object");
    EXPECT_EQ(call.arg<std::optional<bool>>("text").error(),
              "command set_autostart: argument text must be a bool, not a string");
    EXPECT_EQ(call.arg<Json>("missing").error(), "command set_autostart: missing required argument missing");
}

TEST(Responders, AnswerExactlyOnceEvenWhenDropped) {
    std::vector<Reply> answers;
    {
        Responder r("cmd", [&](Reply a) { answers.push_back(std::move(a)); });
        // The move leaves r not pending, so destroying r sends nothing; the answers vector ends
        // with two entries, not three.
        Responder moved = std::move(r);
        EXPECT_FALSE(r.pending());
        EXPECT_TRUE(moved.pending());
    }
    {
        Responder r("cmd", [&](Reply a) { answers.push_back(std::move(a)); });
        r.resolve(1);
        // The reject after resolve is ignored, so this responder sends only the value.
        r.reject("late");
        EXPECT_FALSE(r.pending());
    }
    ASSERT_EQ(answers.size(), 2u);
    // The first entry is `moved`, dropped unanswered; the second is the resolved 1, held as the
    // JSON text "1".
    EXPECT_EQ(answers[0].error(), "command cmd ended without an answer");
    EXPECT_EQ(answers[1].value_or(""), "1");
}
