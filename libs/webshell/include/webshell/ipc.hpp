// IPC between the page and the native side.
//
// Every page served from the embedded assets gets the global object `window.__WEBSHELL__`:
//   core.invoke(cmd, args)     -> Promise: resolves with the command's JSON answer, rejects with its error text
//   event.listen(name, handler) -> a function that removes the listener; handler receives {event, payload}
// A command named "plugin:<service>|<command>" goes to that service's handler, any other name to the
// application's own handler. A call is refused, with a text and without running anything, when it comes from a
// page that is not one of the embedded assets, when the access list does not allow it for the calling window,
// or when no handler takes it.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "webshell/unique_function.hpp"

namespace webshell {

using Json = nlohmann::json;
// A JSON value whose objects keep their members in the order they were written: answers built from records
// with a declared member order. A page receives those members in that order.
using OrderedJson = nlohmann::ordered_json;

class AppHandle;

// The answer of one call: a JSON value, or an error text that rejects the page's promise.
using Answer = base::Result<Json>;
using OrderedAnswer = base::Result<OrderedJson>;

// An answer on its way to the page: the JSON text of the value, or the error text. A value is turned into text
// once, when the command answers, with invalid UTF-8 replaced by U+FFFD, so no answer fails to reach the page
// after its command has done its work.
using Reply = base::Result<std::string>;

// The JSON text of a value as a page receives it (compact; invalid UTF-8 replaced by U+FFFD). Never throws.
std::string reply_text(const Json& value);
std::string reply_text(const OrderedJson& value);

// Answers one call exactly once. Move-only; thread-safe to use from any thread once. A responder that is
// destroyed without having answered rejects the call with a text naming the command, so a page never waits
// forever. Answering twice is ignored (the first answer counts).
class Responder {
public:
    Responder() = default;
    Responder(std::string command, UniqueFunction<void(Reply)> sink);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(const Json& value);
    template <std::same_as<OrderedJson> J>  // only an OrderedJson itself, so that resolve(1) stays plain Json
    void resolve(const J& value) {
        resolve_ordered(value);
    }
    void reject(std::string text);
    void answer(const Answer& answer);
    template <std::same_as<OrderedAnswer> A>
    void answer(const A& answer) {
        if (answer) return resolve_ordered(*answer);
        reject(answer.error());
    }
    // True until the call has been answered (or when this responder was moved from: false).
    bool pending() const noexcept { return static_cast<bool>(sink_); }

private:
    void resolve_ordered(const OrderedJson& value);
    void send(Reply reply);

    std::string command_;
    UniqueFunction<void(Reply)> sink_;
};

// One call from a page: the command name as its handler sees it (for a service the part after "|"), the label
// of the calling window, the argument object, and the responder. Move-only.
class Invoke {
public:
    Invoke(std::string command, std::string window, Json args, Responder responder);
    Invoke(Invoke&&) noexcept = default;
    Invoke& operator=(Invoke&&) noexcept = default;

    const std::string& command() const noexcept { return command_; }
    const std::string& window() const noexcept { return window_; }
    const Json& args() const noexcept { return args_; }

    // Typed argument getters. Supported T: std::string, bool, std::int64_t, std::uint64_t, double, Json, and
    // std::optional of each of them. A required argument that is missing, or present with another JSON type
    // (null included, except for Json), fails with a text naming the argument and the command. An optional
    // argument may be missing or null (std::nullopt) but not of another type.
    template <class T>
    base::Result<T> arg(std::string_view name) const;

    void resolve(const Json& value) { responder_.resolve(value); }
    template <std::same_as<OrderedJson> J>
    void resolve(const J& value) {
        responder_.resolve(value);
    }
    void reject(std::string text) { responder_.reject(std::move(text)); }
    void answer(const Answer& answer) { responder_.answer(answer); }
    template <std::same_as<OrderedAnswer> A>
    void answer(const A& answer) {
        responder_.answer(answer);
    }
    Responder& responder() noexcept { return responder_; }
    Responder take_responder() noexcept { return std::move(responder_); }

private:
    std::string command_;
    std::string window_;
    Json args_;
    Responder responder_;
};

// A command handler: returns true when it takes the call. When it returns true it has answered the call or
// moved the Invoke (or its responder) somewhere that will. When it returns false it must leave the Invoke as it
// found it; the layer then rejects the call as an unknown command. Handlers run on the event-loop thread and
// must not wait there: long work goes to AppHandle::spawn.
using CommandHandler = std::function<bool(const AppHandle&, Invoke&)>;

// The texts the layer answers with (stable: pages and tests compare them).
std::string unknown_command_text(std::string_view command);
std::string not_allowed_text(std::string_view command, std::string_view window);
std::string foreign_origin_text(std::string_view command);

}  // namespace webshell
