/*
 * Keeps one running instance per application id and user. An exclusive flock on a lock file
 * decides which process is the instance, and that process listens on a Unix socket next to it.
 * Every other launch encodes its launch info, sends it over the socket and waits for the
 * acknowledgement text; claim alternates between trying the lock and handing over until a
 * deadline. A SingleInstance owns a shared Listener only when it became the instance, and stops it
 * on destruction, move assignment or stop_answering.
 */
#include "webshell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "single_instance_server.hpp"

namespace webshell {
namespace {

using single_instance_detail::kAck;
using single_instance_detail::kMaxMessageBytes;
using single_instance_detail::Listener;
using single_instance_detail::UniqueFd;
using Clock = std::chrono::steady_clock;

struct GuardPaths {
    std::filesystem::path socket;
    std::filesystem::path lock;
};

// Must be called straight after the failing system call, before anything else can change errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

base::Result<GuardPaths> guard_paths(const SingleInstanceOptions& options) {
    const std::string& id = options.app_id;
    // The id must be usable as a single file name: empty, "." and "..", and any slash or NUL byte,
    // are refused.
    if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return base::Error{"unusable application identifier for the single-instance guard: \"" + id + "\""};
    }
    std::filesystem::path folder = options.folder;
    std::string name = id;
    // A folder given in the options is used as it is, without the user-id suffix.
    if (folder.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        if (runtime != nullptr && runtime[0] == '/' && std::filesystem::is_directory(runtime, ec)) {
            folder = runtime;
        } else {
            // The temporary folder is shared by every user: the user id keeps each user's guard apart.
            folder = std::filesystem::temp_directory_path(ec);
            if (ec) folder = "/tmp";
            name += "-" + std::to_string(::getuid());
        }
    }
    GuardPaths paths{folder / (name + ".sock"), folder / (name + ".lock")};
    // sun_path must also hold the terminating NUL, so a path whose length equals the buffer size
    // is already refused.
    if (paths.socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
        return base::Error{"single-instance socket path too long: " + paths.socket.string()};
    }
    return paths;
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating NUL, which the length check in guard_paths
    // leaves room for.
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

base::Result<UniqueFd> open_lock(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a symlink at the lock path. The fstat check then refuses anything that is
    // not a regular file owned by this user.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return base::Error{errno_text("cannot open " + path.string())};
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return base::Error{errno_text("cannot inspect " + path.string())};
    if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
        return base::Error{path.string() + " is not a lock file of this user"};
    }
    return fd;
}

// This process holds the lock, so any socket file left at the path belongs to an instance that has ended.
base::Result<UniqueFd> listen_at(const std::filesystem::path& path) {
    // A missing socket file is fine; any other unlink failure stops the claim.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::Error{errno_text("cannot remove the stale socket " + path.string())};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return base::Error{errno_text("cannot create the single-instance socket")};
    const sockaddr_un address = socket_address(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return base::Error{errno_text("cannot bind " + path.string())};
    }
    ::chmod(path.c_str(), 0600);  // the peer check on every connection is what counts; this keeps others out early
    if (::listen(fd.get(), SOMAXCONN) != 0) return base::Error{errno_text("cannot listen on " + path.string())};
    return fd;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The wait is bounded to 0..60000 ms. Once the deadline has passed poll is given 0 and only
    // checks readiness.
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) return true;
        // EINTR retries with the remaining time recomputed. A timeout or any other poll error
        // counts as not ready.
        if (ready == 0 || errno != EINTR) return false;
    }
}

// Sends this launch to the running instance and waits for its acknowledgement, at most until the deadline.
// False when it was not taken: nobody listens (the instance is starting, or ending), the instance closed the
// connection without an answer (it has ended, or has stopped answering while it ends), the socket is not of
// this user, or no answer came in time.
bool hand_over(const std::filesystem::path& path, const std::string& message, Clock::time_point deadline) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    const sockaddr_un address = socket_address(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return false;
    ucred peer{};
    socklen_t size = sizeof(peer);
    // SO_PEERCRED gives the uid of the process that created the listening socket, so a socket
    // bound by another user is never sent to.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) return false;
    std::size_t sent = 0;
    while (sent < message.size()) {
        if (!wait_for(fd.get(), POLLOUT, deadline)) return false;
        const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    while (answer.size() < kAck.size()) {
        if (!wait_for(fd.get(), POLLIN, deadline)) return false;
        char chunk[8];
        const ssize_t n = ::read(fd.get(), chunk, std::min(sizeof(chunk), kAck.size() - answer.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End-of-file before the full acknowledgement leaves answer short, so the comparison below
        // fails.
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    return answer == kAck;
}

}  // namespace

base::Result<SingleInstance> SingleInstance::claim(const SingleInstanceOptions& options,
                                                   const LaunchInfo& this_launch) {
    auto paths = guard_paths(options);
    if (!paths) return base::Error{paths.error()};
    auto lock = open_lock(paths->lock);
    if (!lock) return base::Error{lock.error()};
    const std::string message = single_instance_detail::encode_launch(this_launch);
    if (message.size() > kMaxMessageBytes) return base::Error{"the launch's arguments are too long to hand over"};

    // While another process holds the lock this one never becomes an instance: it hands itself over, or takes
    // the lock once the holder has ended, or gives up when the time is over.
    const auto deadline = Clock::now() + options.handover_timeout;
    // Back-off between rounds doubles from 10 ms up to 100 ms: 10, 20, 40, 80, 100, 100 and so on.
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        // Getting the lock makes this process the instance. The lock descriptor moves into the
        // Listener, so the lock is held for as long as that Listener keeps it.
        if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
            auto listener = listen_at(paths->socket);
            if (!listener) return base::Error{listener.error()};
            return SingleInstance(Outcome::Instance,
                                  std::make_shared<Listener>(std::move(*lock), std::move(*listener), paths->socket));
        }
        // EWOULDBLOCK means another process holds the lock, and EINTR just retries; any other
        // failure ends the claim.
        if (errno != EWOULDBLOCK && errno != EINTR) return base::Error{errno_text("cannot lock " + paths->lock.string())};
        if (hand_over(paths->socket, message, deadline)) return SingleInstance(Outcome::HandedOver, nullptr);
        // It gives up rather than sleep past the deadline. The lock may still be held by an
        // instance that neither answered nor ended.
        if (Clock::now() + pause >= deadline) return SingleInstance(Outcome::NotAnswering, nullptr);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

base::Result<SingleInstance> SingleInstance::claim(const SingleInstanceOptions& options, const LaunchInfo& this_launch,
                                                   SecondLaunchHandler on_second_launch) {
    // Only a successful claim is given the handler. For HandedOver and NotAnswering listener_ is
    // null, so listen does nothing.
    auto claimed = claim(options, this_launch);
    if (claimed) claimed->listen(options.context, std::move(on_second_launch));
    return claimed;
}

bool SingleInstance::held(const SingleInstanceOptions& options) {
    auto paths = guard_paths(options);
    if (!paths) return false;
    // The lock file is opened read-only and never created; if it is missing, no instance is held.
    const UniqueFd fd(::open(paths->lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    // A shared lock is refused only while an instance holds the exclusive one; it goes with the descriptor.
    return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

SingleInstance::SingleInstance(Outcome outcome, std::shared_ptr<single_instance_detail::Listener> listener)
    : outcome_(outcome), listener_(std::move(listener)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;

// The listener this object holds is stopped before it takes over the other's, so no listener is
// left running unowned.
SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
    if (this != &other) {
        if (listener_) listener_->stop();
        outcome_ = other.outcome_;
        listener_ = std::move(other.listener_);
    }
    return *this;
}

SingleInstance::~SingleInstance() {
    if (listener_) listener_->stop();
}

std::filesystem::path SingleInstance::socket_path() const {
    return listener_ ? listener_->socket_path() : std::filesystem::path{};
}

void SingleInstance::listen(GMainContext* context, SecondLaunchHandler on_second_launch) {
    if (listener_) listener_->start(context, std::move(on_second_launch));
}

void SingleInstance::stop_answering() {
    if (listener_) listener_->stop();
}

}  // namespace webshell
