#include "kelvra/crash/watcher.hpp"

#include "kelvra/clock.hpp"
#include "kelvra/crash.hpp"
#include "kelvra/crash/entry_text.hpp"
#include "kelvra/early_start.hpp"
#include "kelvra/flags.hpp"
#include "kelvra/log.hpp"
#include "kelvra/paths.hpp"
#include "kelvra/shell_version.hpp"
#include "internal.hpp"
#include "watcher_channel.hpp"

#include "platform/folders.hpp"
#include "platform/processes.hpp"
#include "platform/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kelvra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWatchDir = "--watch-dir=";
constexpr int kStatusFd = 3;  // the watcher's end of the status channel
constexpr std::chrono::seconds kSettleTime{3};

// The owner's ends of its watchers' channels, each stored plus one: 0 marks a free slot.
std::array<std::atomic<int>, 8> watcher_channels{};

// Async-signal-safe: a fixed buffer, send() without SIGPIPE and without waiting.
void send_record(const char* kind, int number) {
    char line[32];
    std::size_t at = 0;
    for (const char* c = kind; *c != '\0'; ++c) line[at++] = *c;
    line[at++] = ' ';
    char digits[12];
    std::size_t n = 0;
    unsigned value = static_cast<unsigned>(number);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) line[at++] = digits[--n];
    line[at++] = '\n';
    for (auto& slot : watcher_channels) {
        const int fd = slot.load() - 1;
        if (fd >= 0) (void)send(fd, line, at, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

// A fault after the application's own exit began (in its teardown) is not reported as a crash.
void report_signal_to_watchers(int signal_number) {
    if (!expected_exit.load()) send_record("signal", signal_number);
}

// The status of an ended process that is not our child, as waitpid reports it: readable from its /proc entry
// while it waits to be reaped by its parent; none once it is gone. `pidfd` proves that what was read belongs to
// the process itself and not to a later one that took over its id.
std::optional<int> zombie_status(std::uint32_t pid, int pidfd) {
    std::array<char, 1024> text{};
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t n = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view stat(text.data(), static_cast<std::size_t>(n));
    while (stat.ends_with('\n')) stat.remove_suffix(1);
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    // After the name: the state (field 3), ... the exit code (field 52).
    std::string_view rest = stat.substr(name_end + 1);
    std::optional<int> status;
    for (int field = 3; field <= 52; ++field) {
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        rest.remove_prefix(end);
        if (field == 3 && value != "Z") return std::nullopt;
        if (field == 52) {
            int code = 0;
            const auto [ptr, err] = std::from_chars(value.data(), value.data() + value.size(), code);
            if (err == std::errc{} && ptr == value.data() + value.size() && !value.empty()) status = code;
        }
    }
    if (!status || syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) return std::nullopt;
    return status;
}

// Waits, without a time limit, until the owner has ended or the stop signal is raised. The owner's last
// record on the status channel says how it ended; without one it ran none of its own code on the way out,
// and its status, while it can still be read (its parent may have reaped it first), only names the ending.
std::optional<WatchedExit> wait_for_watched_exit(std::uint32_t pid, const fs::path& stop_path) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) return std::nullopt;
    int stop_fd = inotify_init1(IN_CLOEXEC);
    if (stop_fd >= 0) {
        // Created when missing, opened read-only so that no watcher's own open raises the signal.
        const int file = ::open(stop_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (file >= 0) ::close(file);
        constexpr std::uint32_t kRaised = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DONT_FOLLOW;
        if (inotify_add_watch(stop_fd, stop_path.c_str(), kRaised) < 0) {
            ::close(stop_fd);
            stop_fd = -1;
        }
    }
    std::array<pollfd, 2> fds{pollfd{pidfd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
    int ready = 0;
    while ((ready = poll(fds.data(), stop_fd >= 0 ? 2 : 1, -1)) < 0 && errno == EINTR) {
    }
    const bool owner_ended = ready > 0 && (fds[0].revents & POLLIN) != 0 && (fds[1].revents & POLLIN) == 0;
    if (stop_fd >= 0) ::close(stop_fd);
    struct stat status_stat {};
    if (!owner_ended || fstat(kStatusFd, &status_stat) != 0 || !S_ISSOCK(status_stat.st_mode)) {
        ::close(pidfd);
        return std::nullopt;
    }
    std::string records;
    std::array<char, 256> buffer{};
    for (;;) {
        const ssize_t n = recv(kStatusFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            records.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    WatchedExit watched;
    if (const std::optional<detail::Ending> ending = detail::last_ending(records)) {
        watched.by_signal = ending->kind == detail::Ending::Kind::signal;
        watched.orderly = ending->kind == detail::Ending::Kind::end;
        watched.recorded = true;
        watched.number = ending->number;
    } else if (const std::optional<int> status = zombie_status(pid, pidfd)) {
        watched.by_signal = WIFSIGNALED(*status);
        watched.number = watched.by_signal ? WTERMSIG(*status) : WEXITSTATUS(*status);
    } else {
        watched.unknown = true;
    }
    ::close(pidfd);
    return watched;
}

}  // namespace

namespace detail {

void report_exit_to_watchers(int code) {
    // An exit after the application's own ending began is part of that ending.
    if (!expected_exit.load()) send_record("exit", code);
}

void report_end_to_watchers(int code) { send_record("end", code); }

std::optional<Ending> last_ending(std::string_view text) {
    std::optional<Ending> last;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view kind = line.substr(0, space);
        const std::string_view digits = line.substr(space + 1);
        int number = 0;
        const auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (err != std::errc{} || ptr != digits.data() + digits.size() || digits.empty()) continue;
        if (kind == "exit") last = Ending{Ending::Kind::exit, number};
        if (kind == "signal") last = Ending{Ending::Kind::signal, number};
        if (kind == "end") last = Ending{Ending::Kind::end, number};
    }
    return last;
}

}  // namespace detail

std::optional<std::string> watch_dir_arg(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg.starts_with(kWatchDir)) return arg.substr(kWatchDir.size());
    }
    return std::nullopt;
}

std::string watcher_event_name() {
    const std::optional<fs::path> exe = detail::own_executable();
    return "KelvraWatcher-" + (exe ? exe->stem().string() : std::string());
}

fs::path watcher_stop_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path folder =
        runtime != nullptr && runtime[0] == '/' ? fs::path(runtime) : platform::make_linux_folders()->temp();
    return folder / watcher_event_name();
}

bool is_crash(const WatchedExit& ending) {
    if (ending.orderly) return false;
    // Every ending the application means is recorded first, so one without a record was not meant, whoever
    // reaped the process and whatever status was left to read.
    if (!ending.recorded) return true;
    if (!ending.by_signal) return ending.number == 2;
    return ending.number != SIGTERM && ending.number != SIGINT && ending.number != SIGHUP && ending.number != SIGKILL;
}

std::string lower_file_name(const fs::path& path) {
    std::string lowered;
    icu::UnicodeString::fromUTF8(path.filename().string()).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    return lowered;
}

bool other_instance_running() {
    const std::optional<fs::path> exe = detail::own_executable();
    if (!exe) return false;
    const std::string own_name = lower_file_name(*exe);
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    std::unique_ptr<platform::Processes> processes = platform::make_linux_processes();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(proc)) {
        std::uint32_t pid = 0;
        const std::string_view name(entry->d_name);
        const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc{} || ptr != name.data() + name.size() || pid == self) continue;
        const std::optional<fs::path> image = processes->image_path(pid);
        if (image && lower_file_name(*image) == own_name) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

base::Status start_crash_watcher(const fs::path& data_folder) {
    const std::optional<fs::path> exe = detail::own_executable();
    if (!exe) return base::Error{"the crash watcher cannot be started: this executable's path is unknown"};
    std::array<int, 2> channel{-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel.data()) != 0) {
        return base::Error{"the crash watcher's channel cannot be made: " + std::string(std::strerror(errno))};
    }
    base::Result<std::uint32_t> started = platform::spawn_detached_with_fd3(
        {exe->string(), "--watch-owner=" + std::to_string(getpid()), std::string(kWatchDir) + data_folder.string()},
        channel[1]);
    ::close(channel[1]);
    if (!started) {
        ::close(channel[0]);
        return base::Error{started.error()};
    }
    for (auto& slot : watcher_channels) {
        int free_slot = 0;
        if (slot.compare_exchange_strong(free_slot, channel[0] + 1)) {
            platform::add_fatal_signal_observer(&report_signal_to_watchers);
            detail::install_exit_handler();
            return {};
        }
    }
    ::close(channel[0]);
    return base::Error{"too many crash watchers in this process"};
}

void run_crash_watcher(std::uint32_t owner_pid, const std::vector<std::string>& args) {
    const std::optional<std::string> dir = watch_dir_arg(args);
    if (dir) publish_data_folder(*dir, std::string(kShellVersion));
    const std::optional<WatchedExit> ending = wait_for_watched_exit(owner_pid, watcher_stop_path());
    if (!ending || !is_crash(*ending)) std::_Exit(0);
    std::this_thread::sleep_for(kSettleTime);
    if (other_instance_running()) std::_Exit(0);
    const bool loop = crash_loop_detected();
    const std::string version = published_version();
    append_log_rotating("crash.log", watcher_entry({unix_now_secs(), version}, *ending, owner_pid,
                                                   loop ? kNoteCrashLoop : kNoteRestarting));
    if (!loop) {
        if (const std::optional<fs::path> exe = detail::own_executable()) {
            detail::start_hidden_instance(*exe, owner_pid);
        }
    }
    std::_Exit(0);
}

}  // namespace kelvra
