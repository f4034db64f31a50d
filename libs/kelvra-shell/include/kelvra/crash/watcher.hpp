// The crash watcher's parts that are decided apart from the waiting: its stop signal, the endings it counts
// as crashes, and the look for another running instance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvra {

// The text after the first argument that begins with "--watch-dir=".
std::optional<std::string> watch_dir_arg(const std::vector<std::string>& args);

// "KelvraWatcher-" and the file stem of the running executable (empty when it cannot be had).
std::string watcher_event_name();
// The per-user stop signal of every watcher of this executable: the file named by watcher_event_name() in
// $XDG_RUNTIME_DIR (else the temporary folder). Writing to it or touching it stops them all at once.
std::filesystem::path watcher_stop_path();

// How the watched process ended, as its status: the exit code, or 128 + the signal number.
struct WatchedExit {
    bool by_signal = false;
    int number = 0;
    // The application said that it ends the process itself.
    bool orderly = false;
    // The process said how it ends (its exit path, its fatal-signal handler or its own ending); otherwise the
    // status, when there is one, was read after it had ended and only names the ending.
    bool recorded = false;
    // No status is known: the process said nothing, and its status was gone before it could be read.
    bool unknown = false;
    std::optional<std::uint64_t> status() const {
        if (unknown) return std::nullopt;
        return by_signal ? 128U + static_cast<unsigned>(number) : static_cast<unsigned>(number);
    }
};
// Not an ending the application said was its own, and: an ending it did not record (a SIGKILL, a raw exit of
// a library, whatever its status and whether that could still be read), or a recorded one with a death by a
// signal other than SIGTERM, SIGINT, SIGHUP and SIGKILL or the exit code 2.
bool is_crash(const WatchedExit& ending);

// Another process (not this one) runs an executable of the same file name, compared lower-cased with full
// Unicode case mapping.
bool other_instance_running();
// The file name lower-cased with full Unicode case mapping.
std::string lower_file_name(const std::filesystem::path& path);

}  // namespace kelvra
