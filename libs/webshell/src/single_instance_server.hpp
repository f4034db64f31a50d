// Internals of the single-instance guard: the message format and the running instance's listener.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "webshell/single_instance.hpp"

extern "C" {
typedef struct _GSource GSource;
}

namespace webshell::single_instance_detail {

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr std::string_view kAck = "ok\n";
inline constexpr std::size_t kMaxConnections = 8;
inline constexpr unsigned kConnectionTimeoutMs = 5000;

// {"args": [...], "cwd": "..."}; bytes that are not UTF-8 become U+FFFD.
std::string encode_launch(const LaunchInfo& launch);
// The launch in a message, or none when the message is not exactly that shape.
std::optional<LaunchInfo> decode_launch(std::string_view message);

using base::UniqueFd;

// The running instance's side: accepts later launches on the event loop, reads one message from each
// (bounded in size and time, same user only), acknowledges a well-formed one and hands it to the handler.
// Until start(), later launches wait in the socket's queue. Everything but construction, start() and stop()
// runs on the thread iterating the context.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(UniqueFd lock, UniqueFd socket, std::filesystem::path socket_path);
    ~Listener();  // removes the socket, then releases the lock

    void start(GMainContext* context, SecondLaunchHandler handler);  // attaches the socket to the context; once
    // Detaches everything: later launches wait in the socket's queue until the process ends. The last reference
    // then cleans up.
    void stop();
    const std::filesystem::path& socket_path() const { return socket_path_; }

    // Event-loop side, called by the sources' callbacks.
    void accept_all();
    bool read_from(int fd);  // false once the connection is closed
    void close_connection(int fd);
    void stop_on_loop();

private:
    struct Connection {
        UniqueFd fd;
        std::string message;
        GSource* io = nullptr;
        GSource* timer = nullptr;
    };

    void finish(int fd);

    UniqueFd lock_;
    UniqueFd socket_;
    std::filesystem::path socket_path_;
    GMainContext* context_ = nullptr;
    SecondLaunchHandler handler_;
    GSource* listen_source_ = nullptr;
    std::map<int, Connection> connections_;
};

}  // namespace webshell::single_instance_detail
