/*
 * Checks parse_crash_entry and number_after. parse_crash_entry takes the tail of a crash log and
 * splits its newest entry into kind, where, message, action and stack. number_after reads an
 * unsigned number that follows a marker in a line. The constants are sample entries: a stamped
 * first line, the action line, an optional stack and backtrace, and a closing '---'.
 */
#include "kelvra/crash/crash_entry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvra {
namespace {

// The stamp opening each first line. The where field only starts at its version marker, so the
// text before the marker never appears in a result.
const std::string kPrefix = "2026-12-14 10:00:00Z (1797242400) v0.3.1 ";

// Builds stack lines with addresses counting up from 0x1a20. The parser trims the indent, so frame
// 0 comes back as '0: dayglass+0x1a20'.
std::string frames(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "  %2d: dayglass+0x%x\n", i, 0x1a20 + i);
        text += line;
    }
    return text;
}

const std::string kInProcessExit =
    kPrefix +
    "unexpected exit (code 2) in thread 'main': the process ended without the app's own exit; a fatal error in "
    "the sharing library's runtime ends it like this (see stderr.log)\nrestarting hidden\nstack:\n" +
    frames(2) + "---\n";
const std::string kWatcherExit =
    kPrefix +
    "unexpected exit (code 0x2) of pid 4242, seen by the watcher: a fatal error in the sharing library's runtime "
    "ends the process like this (see stderr.log)\ncrash loop: not restarting\n---\n";
const std::string kHang = kPrefix +
                          "hang: main thread not responding for 45 s (heartbeat 44 s ago)\nrestarting hidden\n"
                          "stack:\n  (stack not available)\n---\n";
// Ten frames, of which only eight are kept.
const std::string kPanicTenFrames = kPrefix +
                                    "panic in thread 'kelvra-ui' at src/window.cpp:88: window gone\nrestarting hidden\n"
                                    "stack:\n" +
                                    frames(10) + "backtrace:\n   0: kelvra::panic\n---\n";
const std::string kPanicTwoFrames = kPrefix +
                                    "panic in thread 'main' at src/lib.cpp:7: failed to open \"/home/u/x.json\" for "
                                    "reading\nrestarting hidden\nstack:\n" +
                                    frames(2) + "backtrace:\n   0: kelvra::panic\n---\n";
const std::string kPanicTwoLines = kPrefix +
                                   "panic in thread 'main' at src/lib.cpp:9: first line\nsecond line\nrestarting "
                                   "hidden\nstack:\n" +
                                   frames(1) + "backtrace:\n---\n";

// One parse case: a name for the trace, the log tail, and the five fields expected.
struct EntryCase {
    const char* name;
    std::string tail;
    CrashEntry expected;
};

TEST(CrashEntry, ReadsTheLastEntryOfEachKind) {
    // Read off the cases: kind comes from the first line's wording, and is 'other' when none fits.
    // where runs from the version marker to the first ': ', or is the whole line, and the message
    // is the rest of that line. A quoted run shrinks to an ellipsis between its quotes, or to the
    // end when the quote never closes. The next line is the action, so a second message line takes
    // its place. Stack lines are trimmed and joined with ' | ', eight at most, without the
    // backtrace.
    const std::vector<EntryCase> cases = {
        {"in-process exit: the apostrophes of app's and library's close one run", kInProcessExit,
         {"unexpected_exit", "0.3.1 unexpected exit (code 2) in thread 'main'",
          "the process ended without the app'\u2026's runtime ends it like this (see stderr.log)", "restarting hidden",
          "0: dayglass+0x1a20 | 1: dayglass+0x1a21"}},
        {"watcher exit: a run that never closes, no stack", kWatcherExit,
         {"unexpected_exit", "0.3.1 unexpected exit (code 0x2) of pid 4242, seen by the watcher",
          "a fatal error in the sharing library'\u2026", "crash loop: not restarting", ""}},
        {"hang with the line in place of frames", kHang,
         {"hang", "0.3.1 hang", "main thread not responding for 45 s (heartbeat 44 s ago)", "restarting hidden",
          "(stack not available)"}},
        {"panic: eight frames at most, backtrace left out", kPanicTenFrames,
         {"panic", "0.3.1 panic in thread 'kelvra-ui' at src/window.cpp:88", "window gone", "restarting hidden",
          "0: dayglass+0x1a20 | 1: dayglass+0x1a21 | 2: dayglass+0x1a22 | 3: dayglass+0x1a23 | "
          "4: dayglass+0x1a24 | 5: dayglass+0x1a25 | 6: dayglass+0x1a26 | 7: dayglass+0x1a27"}},
        {"panic: a quoted path shortened, the text after it kept", kPanicTwoFrames,
         {"panic", "0.3.1 panic in thread 'main' at src/lib.cpp:7", "failed to open \"\u2026\" for reading",
          "restarting hidden", "0: dayglass+0x1a20 | 1: dayglass+0x1a21"}},
        {"panic message of two lines pushes the note down", kPanicTwoLines,
         {"panic", "0.3.1 panic in thread 'main' at src/lib.cpp:9", "first line", "second line", "0: dayglass+0x1a20"}},
        {"the newest of several entries", kHang + kWatcherExit + kInProcessExit,
         {"unexpected_exit", "0.3.1 unexpected exit (code 2) in thread 'main'",
          "the process ended without the app'\u2026's runtime ends it like this (see stderr.log)", "restarting hidden",
          "0: dayglass+0x1a20 | 1: dayglass+0x1a21"}},
        {"one entry without its terminator", kPrefix + "hang: main thread not responding for 5 s (heartbeat 4 s ago)\nrestarting hidden",
         {"hang", "0.3.1 hang", "main thread not responding for 5 s (heartbeat 4 s ago)", "restarting hidden", ""}},
        {"a tail that begins inside an older entry", "ding for 9 s\nx\n---\n" + kHang,
         {"hang", "0.3.1 hang", "main thread not responding for 45 s (heartbeat 44 s ago)", "restarting hidden",
          "(stack not available)"}},
        {"no version marker and no colon: where is the whole line", "something odd happened\n---\n",
         {"other", "something odd happened", "", "", ""}},
        {"text before the version marker is never part of where", "junk words v2 thing: msg",
         {"other", "2 thing", "msg", "", ""}},
        {"empty text", "", {"other", "", "", "", ""}},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Of several entries only the newest counts. A fragment before the first '---' is ignored,
        // and a last entry without its '---' is still read.
        const CrashEntry entry = parse_crash_entry(c.tail);
        EXPECT_EQ(entry.kind, c.expected.kind);
        EXPECT_EQ(entry.where, c.expected.where);
        EXPECT_EQ(entry.message, c.expected.message);
        EXPECT_EQ(entry.action, c.expected.action);
        EXPECT_EQ(entry.stack, c.expected.stack);
    }
}

// Limits count characters, not bytes, and a two-byte letter is kept whole. where ends after 200
// characters: six for the version and space, one for ü and 193 w. The message ends after 160 é
// (320 bytes), and the action after 60 of its 80 n.
TEST(CrashEntry, LimitsCountCharactersAndNeverSplitOne) {
    std::string where(250, 'w');
    std::string message;
    for (int i = 0; i < 200; ++i) message += "\u00e9";  // two bytes each
    const CrashEntry entry = parse_crash_entry(kPrefix + "\u00fc" + where + ": " + message + "\n" + std::string(80, 'n'));
    EXPECT_EQ(entry.where, "0.3.1 \u00fc" + std::string(193, 'w'));
    std::string expected_message;
    for (int i = 0; i < 160; ++i) expected_message += "\u00e9";
    EXPECT_EQ(entry.message, expected_message);
    EXPECT_EQ(entry.action, std::string(60, 'n'));
}

// number_after skips spaces and one '+' after the marker, then needs digits up to a space or the
// end. Anything else gives nullopt, as do a missing marker and a value above the largest 64-bit
// unsigned number.
TEST(CrashEntry, NumberAfterAMarker) {
    struct Case {
        std::string_view line;
        std::string_view marker;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"hang: main thread not responding for 1800 s (heartbeat 3 s ago)", "responding for ", 1800},
        {"hang: main thread not responding for 45 s (heartbeat 44 s ago)", "(heartbeat ", 44},
        {"responding for   +7 s", "responding for ", 7},
        {"responding for abc s", "responding for ", std::nullopt},
        {"responding for 12abc", "responding for ", std::nullopt},
        {"responding for + 3", "responding for ", std::nullopt},
        {"responding for -3", "responding for ", std::nullopt},
        {"responding for ", "responding for ", std::nullopt},
        {"responding for 18446744073709551616", "responding for ", std::nullopt},
        {"responding for 18446744073709551615", "responding for ", 18446744073709551615ULL},
        {"no marker here 5", "responding for ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(number_after(c.line, c.marker), c.expected) << c.line;
}

}  // namespace
}  // namespace kelvra
