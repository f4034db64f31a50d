/*
 * Builds the text of crash-log entries for panics, unexpected exits seen inside the process or by
 * the watcher, and hangs. Each entry starts with prefix's time, seconds and version. Its first
 * line holds the kind, place and message, its second a note, and stack frames follow a "stack:"
 * line. The "---" terminator line ends the entry and separates entries when the log is read back.
 * An exit seen inside the process is written in two parts, exit_entry_head and exit_entry_stack.
 */
#include "kelvra/crash/entry_text.hpp"

#include "kelvra/clock.hpp"
#include "kelvra/crash/watcher.hpp"

#include "base/module_name.hpp"

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

namespace kelvra {

namespace {

constexpr std::string_view kTerminator = "---\n";

// Example: now 100 and version "1.2" give the formatted time followed by " (100) v1.2 ".
std::string prefix(const EntryHeader& header) {
    std::string text = format_utc_secs(header.now);
    text += " (";
    text += std::to_string(header.now);
    text += ") v";
    text += header.version;
    text += ' ';
    return text;
}

// 24 bytes hold the 16 hex digits of any 64-bit value plus the terminator.
std::string hex(std::uint64_t value, bool upper) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, upper ? "%llX" : "%llx", static_cast<unsigned long long>(value));
    return buffer;
}

void add_line(std::string& text, std::string_view line) {
    text += line;
    text += '\n';
}

// The explanations after the first ": " of an exit entry. They hold no quote characters, which would hide the
// rest of the text where the entry is read back, except the one of the sharing library's own exit.
std::string exited_without_own_exit(std::uint64_t code) {
    return "the process exited with code " + std::to_string(code) + " without its own exit (see stderr.log)";
}

// sigabbrev_np gives the name without "SIG", so "SEGV" becomes "SIGSEGV". A number it does not
// know, such as 99, becomes "signal 99".
std::string signal_name(int number) {
    const char* abbreviation = sigabbrev_np(number);
    return abbreviation != nullptr ? "SIG" + std::string(abbreviation) : "signal " + std::to_string(number);
}

// Checked in order: an unknown ending, SIGKILL, any other signal, exit code 2 (put down to the
// sharing library's runtime), then any other exit code.
std::string watched_ending_text(const WatchedExit& ending) {
    if (ending.unknown) {
        return "the process ended without its own exit, which a kill, the out-of-memory killer or a fatal error in "
               "a library can cause (see stderr.log)";
    }
    if (ending.by_signal && ending.number == SIGKILL) {
        return "the process was killed with SIGKILL, for example by the user or the out-of-memory killer";
    }
    if (ending.by_signal) return "the process died of " + signal_name(ending.number) + " (see stderr.log)";
    if (ending.number == 2) {
        return "a fatal error in the sharing library's runtime ends the process like this (see stderr.log)";
    }
    return exited_without_own_exit(static_cast<std::uint64_t>(ending.number));
}

}  // namespace

// Example: index 3, module "libx.so" and offset 0x1a give "   3: libx.so+0x1a" and a newline.
// Without a module, the value is printed as a plain address. The index is right-aligned in two
// columns.
std::string frame_line(std::size_t index, std::optional<std::string_view> module, std::uintptr_t offset_or_address) {
    char number[8];
    std::snprintf(number, sizeof number, "%2zu", index);
    std::string line = "  ";
    line += number;
    line += ": ";
    if (module) {
        line += *module;
        line += '+';
    }
    line += "0x";
    line += hex(offset_or_address, false);
    line += '\n';
    return line;
}

std::string frame_lines(std::span<void* const> addresses) {
    std::string text;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(addresses[i]);
        Dl_info info{};
        // When dladdr finds the module and its base, the frame shows the module file's base name
        // and the offset from that base; otherwise it shows the raw address.
        if (dladdr(addresses[i], &info) != 0 && info.dli_fname != nullptr && info.dli_fbase != nullptr) {
            // A module loaded through a descriptor goes by its "/proc/self/fd/<n>" name; it registered its file's.
            std::string_view path = base::module_name(info.dli_fbase).value_or(info.dli_fname);
            const std::size_t slash = path.rfind('/');
            if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
            text += frame_line(i, path, address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        } else {
            text += frame_line(i, std::nullopt, address);
        }
    }
    return text;
}

// Line one holds the thread, location and message, and line two holds the note; the reader turns
// these into message and action. Frames follow "stack:" and the backtrace follows "backtrace:",
// the line where the reader's stack summary stops.
std::string panic_entry(const EntryHeader& header, std::string_view thread, std::string_view location,
                        std::string_view message, std::string_view note, std::string_view frames,
                        std::string_view backtrace) {
    std::string text = prefix(header);
    text += "panic in thread '";
    text += thread;
    text += "' at ";
    text += location;
    text += ": ";
    add_line(text, message);
    add_line(text, note);
    add_line(text, "stack:");
    text += frames;
    add_line(text, "backtrace:");
    add_line(text, backtrace);
    text += kTerminator;
    return text;
}

// Example: code 1 gives "unexpected exit (code 1) in thread 'main': the process exited with code 1
// without its own exit (see stderr.log)". Code 2, or an unknown code shown as "?", gives the
// sharing-library explanation. The entry is closed only by exit_entry_stack's terminator.
std::string exit_entry_head(const EntryHeader& header, std::optional<std::uint64_t> code, std::string_view thread,
                            std::string_view note) {
    std::string text = prefix(header);
    text += "unexpected exit (code ";
    text += code ? std::to_string(*code) : "?";
    text += ") in thread '";
    text += thread;
    text += "': ";
    // The sharing library's runtime ends the process with the code 2; for another known code it is not to blame.
    if (code && *code != 2) {
        add_line(text, exited_without_own_exit(*code));
    } else {
        add_line(text, "the process ended without the app's own exit; a fatal error in the sharing library's "
                       "runtime ends it like this (see stderr.log)");
    }
    add_line(text, note);
    return text;
}

std::string exit_entry_stack(std::string_view frames) {
    std::string text = "stack:\n";
    text += frames;
    text += kTerminator;
    return text;
}

// The status is shown in uppercase hex, such as 0x1F, and the explanation comes from
// watched_ending_text. This entry has no stack part.
std::string watcher_entry(const EntryHeader& header, const WatchedExit& ending, std::uint32_t pid,
                          std::string_view note) {
    const std::optional<std::uint64_t> code = ending.status();
    std::string text = prefix(header);
    text += "unexpected exit (code ";
    text += code ? "0x" + hex(*code, true) : "?";
    text += ") of pid ";
    text += std::to_string(pid);
    text += ", seen by the watcher: ";
    add_line(text, watched_ending_text(ending));
    add_line(text, note);
    text += kTerminator;
    return text;
}

// The first line ends in "s ago)", and its " hang: " phrase is what marks the entry's kind when it
// is read back.
std::string hang_entry(const EntryHeader& header, std::uint64_t hang_s, std::uint64_t heartbeat_s,
                       std::string_view note, std::string_view stack) {
    std::string text = prefix(header);
    text += "hang: main thread not responding for ";
    text += std::to_string(hang_s);
    text += " s (heartbeat ";
    text += std::to_string(heartbeat_s);
    add_line(text, " s ago)");
    add_line(text, note);
    add_line(text, "stack:");
    text += stack;
    text += kTerminator;
    return text;
}

}  // namespace kelvra
