// IPC: responders, argument extraction, the access list and the routing of calls to handlers.
#include <exception>

#include "core.hpp"
#include "webshell/ipc.hpp"

namespace webshell {

std::string unknown_command_text(std::string_view command) { return "command " + std::string(command) + " not found"; }

std::string not_allowed_text(std::string_view command, std::string_view window) {
    return "command " + std::string(command) + " is not allowed for window " + std::string(window);
}

std::string foreign_origin_text(std::string_view command) {
    return "command " + std::string(command) + " refused: the calling page is not one of the application's pages";
}

// ---- answers as text ----

namespace {

template <class J>
std::string value_text(const J& value) noexcept {
    try {
        return value.dump(-1, ' ', false, J::error_handler_t::replace);
    } catch (...) {  // only an allocation can fail with the replace handler
        return "null";
    }
}

}  // namespace

std::string reply_text(const Json& value) { return value_text(value); }
std::string reply_text(const OrderedJson& value) { return value_text(value); }

namespace detail {

std::string reply_envelope(const Reply& reply) {
    if (reply) return R"({"ok":true,"value":)" + *reply + "}";
    return R"({"ok":false,"error":)" + reply_text(Json(reply.error())) + "}";
}

}  // namespace detail

// ---- Responder ----

Responder::Responder(std::string command, UniqueFunction<void(Reply)> sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

Responder::Responder(Responder&& other) noexcept : command_(std::move(other.command_)), sink_(std::move(other.sink_)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (sink_) reject("command " + command_ + " ended without an answer");
        command_ = std::move(other.command_);
        sink_ = std::move(other.sink_);
    }
    return *this;
}

Responder::~Responder() {
    if (sink_) reject("command " + command_ + " ended without an answer");
}

void Responder::send(Reply reply) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_ = {};
    sink(std::move(reply));
}

void Responder::resolve(const Json& value) {
    if (sink_) send(reply_text(value));
}

void Responder::resolve_ordered(const OrderedJson& value) {
    if (sink_) send(reply_text(value));
}

void Responder::reject(std::string text) { send(base::Error{std::move(text)}); }

void Responder::answer(const Answer& answer) {
    if (answer) return resolve(*answer);
    reject(answer.error());
}

// ---- Invoke ----

Invoke::Invoke(std::string command, std::string window, Json args, Responder responder)
    : command_(std::move(command)),
      window_(std::move(window)),
      args_(std::move(args)),
      responder_(std::move(responder)) {}

namespace {

const char* json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a bool";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        case Json::value_t::number_float: return "a number";
        default: return "of an unsupported type";
    }
}

template <class T>
struct ArgType;

template <>
struct ArgType<std::string> {
    static constexpr const char* name = "a string";
    static std::optional<std::string> read(const Json& v) {
        if (!v.is_string()) return std::nullopt;
        return v.get<std::string>();
    }
};

template <>
struct ArgType<bool> {
    static constexpr const char* name = "a bool";
    static std::optional<bool> read(const Json& v) {
        if (!v.is_boolean()) return std::nullopt;
        return v.get<bool>();
    }
};

template <>
struct ArgType<std::int64_t> {
    static constexpr const char* name = "an integer";
    static std::optional<std::int64_t> read(const Json& v) {
        if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return std::nullopt;
    }
};

template <>
struct ArgType<std::uint64_t> {
    static constexpr const char* name = "a non-negative integer";
    static std::optional<std::uint64_t> read(const Json& v) {
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(v.get<std::int64_t>());
        return std::nullopt;  // negative integers and fractions
    }
};

template <>
struct ArgType<double> {
    static constexpr const char* name = "a number";
    static std::optional<double> read(const Json& v) {
        if (!v.is_number()) return std::nullopt;
        return v.get<double>();
    }
};

template <>
struct ArgType<Json> {
    static constexpr const char* name = "a JSON value";
    static std::optional<Json> read(const Json& v) { return v; }
};

// The text after "argument <name> " when a value cannot be read as T.
template <class T>
std::string mismatch(const Json& value) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        if (value.is_number_unsigned()) return "is too large for " + std::string(ArgType<T>::name);
    }
    return "must be " + std::string(ArgType<T>::name) + ", not " + json_kind(value);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

}  // namespace

template <class T>
base::Result<T> Invoke::arg(std::string_view name) const {
    const Json* value = nullptr;
    if (args_.is_object()) {
        auto it = args_.find(name);
        if (it != args_.end()) value = &*it;
    }
    if constexpr (IsOptional<T>::value) {
        using Inner = typename IsOptional<T>::Inner;
        if (!value || value->is_null()) return T{std::nullopt};
        auto read = ArgType<Inner>::read(*value);
        if (!read)
            return base::Error{"command " + command_ + ": argument " + std::string(name) + " " +
                               mismatch<Inner>(*value)};
        return T{std::move(*read)};
    } else {
        if (!value) return base::Error{"command " + command_ + ": missing required argument " + std::string(name)};
        auto read = ArgType<T>::read(*value);
        if (!read)
            return base::Error{"command " + command_ + ": argument " + std::string(name) + " " + mismatch<T>(*value)};
        return std::move(*read);
    }
}

template base::Result<std::string> Invoke::arg<std::string>(std::string_view) const;
template base::Result<bool> Invoke::arg<bool>(std::string_view) const;
template base::Result<std::int64_t> Invoke::arg<std::int64_t>(std::string_view) const;
template base::Result<std::uint64_t> Invoke::arg<std::uint64_t>(std::string_view) const;
template base::Result<double> Invoke::arg<double>(std::string_view) const;
template base::Result<Json> Invoke::arg<Json>(std::string_view) const;
template base::Result<std::optional<std::string>> Invoke::arg<std::optional<std::string>>(std::string_view) const;
template base::Result<std::optional<bool>> Invoke::arg<std::optional<bool>>(std::string_view) const;
template base::Result<std::optional<std::int64_t>> Invoke::arg<std::optional<std::int64_t>>(std::string_view) const;
template base::Result<std::optional<std::uint64_t>> Invoke::arg<std::optional<std::uint64_t>>(std::string_view) const;
template base::Result<std::optional<double>> Invoke::arg<std::optional<double>>(std::string_view) const;
template base::Result<std::optional<Json>> Invoke::arg<std::optional<Json>>(std::string_view) const;

// ---- access list ----

bool AccessList::allows(std::string_view window, std::string_view command) const {
    for (const auto& capability : capabilities) {
        if (capability.window != window) continue;
        for (const auto& allowed : capability.commands)
            if (allowed == command) return true;
    }
    return false;
}

// ---- routing ----

namespace detail {

void Core::dispatch(std::string_view window, std::string_view origin, std::string command, Json args,
                    UniqueFunction<void(Reply)> reply) {
    Responder responder(command, std::move(reply));
    if (origin != kAssetOrigin) return responder.reject(foreign_origin_text(command));
    if (args.is_null()) args = Json::object();
    if (!args.is_object()) return responder.reject("command " + command + ": arguments must be a JSON object");

    const CommandHandler* handler = &commands_;
    std::string name = command;
    constexpr std::string_view kPrefix = "plugin:";
    if (std::string_view(command).starts_with(kPrefix)) {
        auto bar = command.find('|', kPrefix.size());
        if (bar == std::string::npos) return responder.reject(unknown_command_text(command));
        if (!config_.access.allows(window, command)) return responder.reject(not_allowed_text(command, window));
        std::string_view service_name(command.data() + kPrefix.size(), bar - kPrefix.size());
        handler = nullptr;
        for (const auto& service : services_)
            if (service.name == service_name && service.commands) handler = &service.commands;
        if (!handler) return responder.reject(unknown_command_text(command));
        name = command.substr(bar + 1);
    }
    if (!*handler) return responder.reject(unknown_command_text(command));

    Invoke invoke(std::move(name), std::string(window), std::move(args), std::move(responder));
    bool handled = false;
    try {
        handled = (*handler)(handle(), invoke);
    } catch (const std::exception& e) {
        invoke.reject("command " + command + " failed: " + e.what());
        return;
    } catch (...) {
        invoke.reject("command " + command + " failed");
        return;
    }
    if (!handled) invoke.reject(unknown_command_text(command));
}

}  // namespace detail

}  // namespace webshell
