#include "kelvra/crash/entry_text.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace kelvra;

constexpr EntryHeader kHeader{1'700'000'000, "0.3.1"};
constexpr std::string_view kPrefix = "2023-11-14 22:13:20Z (1700000000) v0.3.1 ";

TEST(EntryText, FrameLinesAlignTheirNumbers) {
    EXPECT_EQ(frame_line(0, "dayglass", 0x4f2a), "   0: dayglass+0x4f2a\n");
    EXPECT_EQ(frame_line(7, "libc.so.6", 0x29d90), "   7: libc.so.6+0x29d90\n");
    EXPECT_EQ(frame_line(47, std::nullopt, 0x7ffdeadbeef0), "  47: 0x7ffdeadbeef0\n");
}

TEST(EntryText, FrameLinesNameTheModuleFileAndOffset) {
    const std::array<void*, 2> addresses{reinterpret_cast<void*>(&frame_line), nullptr};
    const std::string lines = frame_lines(addresses);
    const std::size_t second = lines.find('\n') + 1;
    EXPECT_TRUE(lines.starts_with("   0: kelvra_shell_entry_text+0x")) << lines;
    EXPECT_EQ(lines.substr(second), "   1: 0x0\n");
}

TEST(EntryText, PanicEntry) {
    EXPECT_EQ(panic_entry(kHeader, "kelvra-test-trigger", "src/crash/test_triggers.cpp:82",
                          "KELVRA_TEST_PANIC=once: test panic", kNoteRestarting, "   0: dayglass+0x10\n",
                          "  0: dayglass(main+0x1) [0x10]"),
              std::string(kPrefix) +
                  "panic in thread 'kelvra-test-trigger' at src/crash/test_triggers.cpp:82: KELVRA_TEST_PANIC=once: "
                  "test panic\nrestarting hidden\nstack:\n   0: dayglass+0x10\nbacktrace:\n  0: dayglass(main+0x1) "
                  "[0x10]\n---\n");
}

TEST(EntryText, InProcessExitEntryInTwoParts) {
    EXPECT_EQ(exit_entry_head(kHeader, 2, "kelvra-test-trigger", kNoteRestarting),
              std::string(kPrefix) +
                  "unexpected exit (code 2) in thread 'kelvra-test-trigger': the process ended without the app's "
                  "own exit; a fatal error in the sharing library's runtime ends it like this (see stderr.log)\n"
                  "restarting hidden\n");
    EXPECT_TRUE(exit_entry_head(kHeader, std::nullopt, "unnamed", kNoteCrashLoop)
                    .starts_with(std::string(kPrefix) + "unexpected exit (code ?) in thread 'unnamed': "));
    EXPECT_EQ(exit_entry_stack("   0: dayglass+0x10\n"), "stack:\n   0: dayglass+0x10\n---\n");
    EXPECT_EQ(exit_entry_stack(""), "stack:\n---\n");
}

TEST(EntryText, WatcherEntryHasNoStack) {
    EXPECT_EQ(watcher_entry(kHeader, 0x8B, 4242, kNoteCrashLoop),
              std::string(kPrefix) +
                  "unexpected exit (code 0x8B) of pid 4242, seen by the watcher: a fatal error in the sharing "
                  "library's runtime ends the process like this (see stderr.log)\ncrash loop: not restarting\n---\n");
    EXPECT_NE(watcher_entry(kHeader, 2, 1, kNoteRestarting).find("(code 0x2) of pid 1,"), std::string::npos);
    // The status of a process that said nothing and was reaped before the watcher could read it.
    EXPECT_NE(watcher_entry(kHeader, std::nullopt, 1, kNoteRestarting).find("(code ?) of pid 1,"), std::string::npos);
    EXPECT_NE(watcher_entry({0, "?"}, 0xC0000005, 1, kNoteRestarting)
                  .find("1970-01-01 00:00:00Z (0) v? unexpected exit (code 0xC0000005)"),
              std::string::npos);
}

TEST(EntryText, HangEntryWithFramesOrTheLineInTheirPlace) {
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
