#include "single_instance_server.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace webshell::single_instance_detail {

std::string encode_launch(const LaunchInfo& launch) {
    const nlohmann::json message = {{"args", launch.args}, {"cwd", launch.cwd}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LaunchInfo> decode_launch(std::string_view message) {
    const auto json = nlohmann::json::parse(message, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto args = json.find("args");
    const auto cwd = json.find("cwd");
    if (args == json.end() || !args->is_array() || cwd == json.end() || !cwd->is_string()) return std::nullopt;
    LaunchInfo launch;
    for (const auto& arg : *args) {
        if (!arg.is_string()) return std::nullopt;
        launch.args.push_back(arg.get<std::string>());
    }
    launch.cwd = cwd->get<std::string>();
    return launch;
}

namespace {

// Callback data of a source: keeps the listener alive while the source exists.
struct SourceRef {
    std::shared_ptr<Listener> listener;
    int fd = -1;
};

void free_source_ref(gpointer data) { delete static_cast<SourceRef*>(data); }

GSource* attach(GSource* source, GSourceFunc callback, std::shared_ptr<Listener> listener, int fd,
                GMainContext* context) {
    g_source_set_callback(source, callback, new SourceRef{std::move(listener), fd}, free_source_ref);
    g_source_attach(source, context);
    return source;
}

void destroy_source(GSource*& source) {
    if (source == nullptr) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

gboolean on_listener(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
    static_cast<SourceRef*>(data)->listener->accept_all();
    return G_SOURCE_CONTINUE;
}

gboolean on_readable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
    auto* ref = static_cast<SourceRef*>(data);
    return ref->listener->read_from(ref->fd) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean on_timeout(gpointer data) {
    auto* ref = static_cast<SourceRef*>(data);
    ref->listener->close_connection(ref->fd);
    return G_SOURCE_REMOVE;
}

gboolean on_stop(gpointer data) {
    static_cast<SourceRef*>(data)->listener->stop_on_loop();
    return G_SOURCE_REMOVE;
}

}  // namespace

Listener::Listener(UniqueFd lock, UniqueFd socket, std::filesystem::path socket_path)
    : lock_(std::move(lock)), socket_(std::move(socket)), socket_path_(std::move(socket_path)) {}

Listener::~Listener() {
    socket_ = UniqueFd{};
    std::error_code ignored;
    std::filesystem::remove(socket_path_, ignored);
    lock_ = UniqueFd{};  // released only after the socket is gone, so a successor never loses its own
    if (context_ != nullptr) g_main_context_unref(context_);
}

void Listener::start(GMainContext* context, SecondLaunchHandler handler) {
    if (context_ != nullptr) return;
    context_ = g_main_context_ref(context != nullptr ? context : g_main_context_default());
    handler_ = std::move(handler);
    listen_source_ = attach(g_unix_fd_source_new(socket_.get(), G_IO_IN), G_SOURCE_FUNC(on_listener),
                            shared_from_this(), socket_.get(), context_);
}

void Listener::stop() {
    if (context_ == nullptr) return;  // never started: nothing is attached
    // At once when no other thread is iterating the context (the loop has ended, or this is its thread), else
    // on the loop's next turn.
    if (g_main_context_acquire(context_)) {
        stop_on_loop();
        g_main_context_release(context_);
        return;
    }
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, on_stop, new SourceRef{shared_from_this(), -1},
                               free_source_ref);
}

void Listener::stop_on_loop() {
    destroy_source(listen_source_);
    while (!connections_.empty()) close_connection(connections_.begin()->first);
}

void Listener::accept_all() {
    for (;;) {
        UniqueFd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN: all taken; anything else: try again when the listener is readable next
        }
        if (!same_user(fd.get()) || connections_.size() >= kMaxConnections) continue;
        const int key = fd.get();
        Connection& connection = connections_[key];
        connection.fd = std::move(fd);
        connection.io = attach(g_unix_fd_source_new(key, G_IO_IN), G_SOURCE_FUNC(on_readable),
                               shared_from_this(), key, context_);
        connection.timer = attach(g_timeout_source_new(kConnectionTimeoutMs), on_timeout,
                                  shared_from_this(), key, context_);
    }
}

bool Listener::read_from(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) return false;
    std::string& message = found->second.message;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n > 0) {
            message.append(chunk, static_cast<std::size_t>(n));
            if (message.size() > kMaxMessageBytes) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n == 0) {
            finish(fd);
            return false;
        }
        break;
    }
    close_connection(fd);
    return false;
}

void Listener::finish(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    std::optional<LaunchInfo> launch = single_instance_detail::decode_launch(found->second.message);
    if (launch) {
        // The acknowledgement is three bytes on a fresh socket: it fits its buffer, so this never waits. It
        // fails only when the launch has stopped waiting for it (this instance did not answer in time, and the
        // launch ended saying so): such a launch is not acted on.
        const ssize_t sent = ::send(fd, kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent != static_cast<ssize_t>(kAck.size())) launch.reset();
    }
    close_connection(fd);
    if (launch && handler_) handler_(std::move(*launch));
}

void Listener::close_connection(int fd) {
    const auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    destroy_source(found->second.io);
    destroy_source(found->second.timer);
    connections_.erase(found);
}

}  // namespace webshell::single_instance_detail
