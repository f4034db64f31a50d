/*
 * Pins down the exact text of the crash-log entries built by the entry_text functions, and checks
 * that parse_crash_entry reads exit entries back into kind, where, message and action. Each entry
 * starts with a header prefix: the time in UTC form, the seconds in parentheses, then the version.
 * After it come one line saying what happened, a note line, any stack or backtrace sections and a
 * closing "---" line. Cases compare whole strings where the layout matters and search for
 * fragments where only one part is under test.
 */
#include "kelvra/crash/entry_text.hpp"

#include "kelvra/crash/crash_entry.hpp"
#include "kelvra/crash/watcher.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using namespace kelvra;

// Every case shares this header, and kPrefix is the text it must render to, so a change in time
// formatting fails every whole-entry comparison at once.
constexpr EntryHeader kHeader{1'700'000'000, "0.3.1"};
constexpr std::string_view kPrefix = "2023-11-14 22:13:20Z (1700000000) v0.3.1 ";

TEST(EntryText, FrameLinesAlignTheirNumbers) {
    // The frame index is right-aligned in four columns before ": ", so 0 and 47 end in the same
    // column. A frame with no module (nullopt) shows only its address.
    EXPECT_EQ(frame_line(0, "dayglass", 0x4f2a), "   0: dayglass+0x4f2a\n");
    EXPECT_EQ(frame_line(7, "libc.so.6", 0x29d90), "   7: libc.so.6+0x29d90\n");
    EXPECT_EQ(frame_line(47, std::nullopt, 0x7ffdeadbeef0), "  47: 0x7ffdeadbeef0\n");
}

TEST(EntryText, FrameLinesNameTheModuleFileAndOffset) {
    // frame_line's address lies in this test executable, so the first line names that file with an
    // offset. nullptr lies in no module and comes out bare as 0x0.
    const std::array<void*, 2> addresses{reinterpret_cast<void*>(&frame_line), nullptr};
    const std::string lines = frame_lines(addresses);
    const std::size_t second = lines.find('\n') + 1;
    EXPECT_TRUE(lines.starts_with("   0: kelvra_shell_entry_text+0x")) << lines;
    EXPECT_EQ(lines.substr(second), "   1: 0x0\n");
}

TEST(EntryText, PanicEntry) {
    // A panic entry gives the thread and place, then the message, the note line, and the stack
    // frames and backtrace under their own headings. The backtrace is passed without a final
    // newline and gets one added.
    EXPECT_EQ(panic_entry(kHeader, "kelvra-test-trigger", "src/crash/test_triggers.cpp:82",
                          "KELVRA_TEST_PANIC=once: test panic", kNoteRestarting, "   0: dayglass+0x10\n",
                          "  0: dayglass(main+0x1) [0x10]"),
              std::string(kPrefix) +
                  "panic in thread 'kelvra-test-trigger' at src/crash/test_triggers.cpp:82: KELVRA_TEST_PANIC=once: "
                  "test panic\nrestarting hidden\nstack:\n   0: dayglass+0x10\nbacktrace:\n  0: dayglass(main+0x1) "
                  "[0x10]\n---\n");
}

TEST(EntryText, InProcessExitEntryInTwoParts) {
    // The in-process exit entry is built as a head and a stack written separately. The head prints
    // the code in decimal (2), where the watcher's entry uses hex, and prints an unknown code as
    // ?.
    EXPECT_EQ(exit_entry_head(kHeader, 2, "kelvra-test-trigger", kNoteRestarting),
              std::string(kPrefix) +
                  "unexpected exit (code 2) in thread 'kelvra-test-trigger': the process ended without the app's "
                  "own exit; a fatal error in the sharing library's runtime ends it like this (see stderr.log)\n"
                  "restarting hidden\n");
    EXPECT_TRUE(exit_entry_head(kHeader, std::nullopt, "unnamed", kNoteCrashLoop)
                    .starts_with(std::string(kPrefix) + "unexpected exit (code ?) in thread 'unnamed': "));
    EXPECT_EQ(exit_entry_stack("   0: dayglass+0x10\n"), "stack:\n   0: dayglass+0x10\n---\n");
    // With no frames, the stack heading and closing line are still written, so the entry stays
    // complete.
    EXPECT_EQ(exit_entry_stack(""), "stack:\n---\n");
}

TEST(EntryText, WatcherEntryHasNoStack) {
    // A watcher entry names the pid and goes straight from the note to the closing line, with no
    // stack section.
    EXPECT_EQ(watcher_entry(kHeader, {.by_signal = true, .number = SIGSEGV}, 4242, kNoteCrashLoop),
              std::string(kPrefix) +
                  "unexpected exit (code 0x8B) of pid 4242, seen by the watcher: the process died of SIGSEGV (see "
                  "stderr.log)\ncrash loop: not restarting\n---\n");
    EXPECT_NE(watcher_entry(kHeader, {.number = 2}, 1, kNoteRestarting).find("(code 0x2) of pid 1,"),
              std::string::npos);
    // The status of a process that said nothing and was reaped before the watcher could read it.
    EXPECT_NE(watcher_entry(kHeader, {.unknown = true}, 1, kNoteRestarting).find("(code ?) of pid 1,"),
              std::string::npos);
    // A zero time renders as the start of the epoch and the version is copied as given. SIGABRT's
    // status is 128 plus its number, 0x86.
    EXPECT_NE(watcher_entry({0, "?"}, {.by_signal = true, .number = SIGABRT}, 1, kNoteRestarting)
                  .find("1970-01-01 00:00:00Z (0) v? unexpected exit (code 0x86)"),
              std::string::npos);
}

// What each exit entry says of its ending after the first ": " of its first line, and what the start report
// reads back: no apostrophe may hide the rest of a text, except in the sharing library's own exit, whose text
// stays as it was.
TEST(EntryText, ExitEntriesSayWhatIsKnownOfTheEnding) {
    struct Case {
        std::string entry;
        std::string_view where;
        std::string_view text;
        std::string_view message;
    };
    constexpr std::string_view kLibraryExit =
        "a fatal error in the sharing library's runtime ends the process like this (see stderr.log)";
    constexpr std::string_view kLibraryExitInProcess =
        "the process ended without the app's own exit; a fatal error in the sharing library's runtime ends it like "
        "this (see stderr.log)";
    constexpr std::string_view kUnknown =
        "the process ended without its own exit, which a kill, the out-of-memory killer or a fatal error in a library "
        "can cause (see stderr.log)";
    constexpr std::string_view kKilled =
        "the process was killed with SIGKILL, for example by the user or the out-of-memory killer";
    const auto in_process = [](std::optional<std::uint64_t> code) {
        return exit_entry_head(kHeader, code, "main", kNoteRestarting) + exit_entry_stack("");
    };
    const auto watched = [](WatchedExit ending) { return watcher_entry(kHeader, ending, 7, kNoteRestarting); };
    // The parser's message differs from the text where apostrophes occur: the span from one
    // apostrophe to the next becomes an ellipsis, and after a lone apostrophe the rest is dropped,
    // as in "library'…". Signal 40 has no name, and its status is 128 + 40 = 168, 0xA8.
    const std::vector<Case> cases = {
        {watched({.number = 2}), "0.3.1 unexpected exit (code 0x2) of pid 7, seen by the watcher", kLibraryExit,
         "a fatal error in the sharing library'\u2026"},
        {watched({.by_signal = true, .number = SIGKILL}),
         "0.3.1 unexpected exit (code 0x89) of pid 7, seen by the watcher", kKilled, kKilled},
        {watched({.by_signal = true, .number = SIGBUS}),
         "0.3.1 unexpected exit (code 0x87) of pid 7, seen by the watcher",
         "the process died of SIGBUS (see stderr.log)", "the process died of SIGBUS (see stderr.log)"},
        {watched({.by_signal = true, .number = 40}),
         "0.3.1 unexpected exit (code 0xA8) of pid 7, seen by the watcher",
         "the process died of signal 40 (see stderr.log)", "the process died of signal 40 (see stderr.log)"},
        {watched({.unknown = true}), "0.3.1 unexpected exit (code ?) of pid 7, seen by the watcher", kUnknown,
         kUnknown},
        {watched({.number = 1}), "0.3.1 unexpected exit (code 0x1) of pid 7, seen by the watcher",
         "the process exited with code 1 without its own exit (see stderr.log)",
         "the process exited with code 1 without its own exit (see stderr.log)"},
        {in_process(2), "0.3.1 unexpected exit (code 2) in thread 'main'", kLibraryExitInProcess,
         "the process ended without the app'\u2026's runtime ends it like this (see stderr.log)"},
        {in_process(std::nullopt), "0.3.1 unexpected exit (code ?) in thread 'main'", kLibraryExitInProcess,
         "the process ended without the app'\u2026's runtime ends it like this (see stderr.log)"},
        {in_process(3), "0.3.1 unexpected exit (code 3) in thread 'main'",
         "the process exited with code 3 without its own exit (see stderr.log)",
         "the process exited with code 3 without its own exit (see stderr.log)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::string line = c.entry.substr(0, c.entry.find('\n'));
        // The description starts after the first ": " of the first line, since no where text here
        // contains ": ".
        EXPECT_EQ(line.substr(line.find(": ") + 2), c.text);
        const CrashEntry read = parse_crash_entry(c.entry);
        EXPECT_EQ(read.kind, "unexpected_exit");
        // where runs from the version to just before that first ": ", without the time and the
        // seconds.
        EXPECT_EQ(read.where, c.where);
        EXPECT_EQ(read.message, c.message);
        EXPECT_EQ(read.action, kNoteRestarting);
    }
}

TEST(EntryText, HangEntryWithFramesOrTheLineInTheirPlace) {
    // Hang lines give both durations in seconds. The stack section holds frames or a placeholder
    // line such as kStackKept or kStackNotAvailable.
    EXPECT_EQ(hang_entry(kHeader, 45, 44, kNoteRestarting, "   0: libc.so.6+0xea7\n"),
              std::string(kPrefix) +
                  "hang: main thread not responding for 45 s (heartbeat 44 s ago)\nrestarting hidden\nstack:\n"
                  "   0: libc.so.6+0xea7\n---\n");
    EXPECT_EQ(hang_entry(kHeader, 30, 30, kNoteCrashLoop, kStackKept),
              std::string(kPrefix) +
                  "hang: main thread not responding for 30 s (heartbeat 30 s ago)\ncrash loop: not restarting\n"
                  "stack:\n  (not captured: the process is kept)\n---\n");
    EXPECT_TRUE(hang_entry(kHeader, 31, 0, kNoteExiting, kStackNotAvailable)
                    .ends_with("exiting: ending the process\nstack:\n  (stack not available)\n---\n"));
}

}  // namespace
