// The text of crash.log and hang.log entries: a header line with the UTC time, the Unix seconds and the
// version, a note line, then (for all kinds but the watcher's) a stack section, and the terminator "---".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvra {

inline constexpr std::string_view kNoteRestarting = "restarting hidden";
inline constexpr std::string_view kNoteCrashLoop = "crash loop: not restarting";
inline constexpr std::string_view kNoteExiting = "exiting: ending the process";

// Hang entries carry one of these in place of frame lines.
inline constexpr std::string_view kStackKept = "  (not captured: the process is kept)\n";
inline constexpr std::string_view kStackNotAvailable = "  (stack not available)\n";

struct WatchedExit;

struct EntryHeader {
    std::uint64_t now = 0;  // Unix seconds of the capture
    std::string_view version;
};

// One frame line: "  <n>: <module file name>+0x<offset>" or, outside every module, "  <n>: 0x<address>".
std::string frame_line(std::size_t index, std::optional<std::string_view> module, std::uintptr_t offset_or_address);
// The frame lines of return addresses, numbered from 0; modules and offsets from the dynamic loader, a module's
// file name from base::set_module_name where it gave one.
std::string frame_lines(std::span<void* const> addresses);

std::string panic_entry(const EntryHeader& header, std::string_view thread, std::string_view location,
                        std::string_view message, std::string_view note, std::string_view frames,
                        std::string_view backtrace);
// The in-process unexpected exit is written in two appends: header and note first, the stack section after.
// Its text blames the sharing library's runtime for the code 2 or an unknown one, and names any other code.
std::string exit_entry_head(const EntryHeader& header, std::optional<std::uint64_t> code, std::string_view thread,
                            std::string_view note);
std::string exit_entry_stack(std::string_view frames);
// The code is the ending's status; the text says what is known of the ending: the sharing library's runtime
// for the exit code 2, the signal of a death by one, the code of another exit, or, without a status, the
// causes of an ending without the process's own exit.
std::string watcher_entry(const EntryHeader& header, const WatchedExit& ending, std::uint32_t pid,
                          std::string_view note);
// `stack` is frame lines, one of the two lines in their place, or empty.
std::string hang_entry(const EntryHeader& header, std::uint64_t hang_s, std::uint64_t heartbeat_s,
                       std::string_view note, std::string_view stack);

}  // namespace kelvra
