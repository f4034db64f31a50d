/*
 * Reads the last entry of a crash-log tail back into a short CrashEntry. Entries are split on
 * "---" lines. The first line gives the kind, the place and the message, the second line gives the
 * action, and the lines after "stack:" give a condensed stack. Each text field is cut by
 * characters so UTF-8 is never split, and quoted parts of the message are emptied. number_after
 * pulls a decimal number that follows a marker in a line.
 */
#include "kelvra/crash/crash_entry.hpp"

#include "white_space.hpp"

#include <array>
#include <charconv>
#include <vector>

namespace kelvra {

namespace {

constexpr std::size_t kWhereChars = 200;
constexpr std::size_t kMessageChars = 160;
constexpr std::size_t kActionChars = 60;
constexpr std::size_t kStackLines = 8;
constexpr std::string_view kEllipsis = "\u2026";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `limit` characters (Unicode scalar values) of UTF-8 text; never splits a character.
std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        if (chars == limit) return text.substr(0, i);
        ++chars;
    }
    return text;
}

// Always returns at least one line; a trailing newline gives an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

// Checked in the order panic, exit, hang, against the phrases the entry writers put after their
// version prefix.
std::string_view entry_kind(std::string_view line) {
    if (line.find(" panic in thread ") != std::string_view::npos) return "panic";
    if (line.find(" unexpected exit ") != std::string_view::npos) return "unexpected_exit";
    if (line.find(" hang: ") != std::string_view::npos) return "hang";
    return "other";
}

// Every quoted run becomes its opening quote, an ellipsis and its closing quote; an unclosed run ends in the
// ellipsis. Quote characters are ASCII, so the walk goes byte by byte.
std::string shorten_quoted_runs(std::string_view message) {
    // Example: open "a.txt" failed becomes open "…" failed, and bad 'x becomes bad '…. An
    // apostrophe inside a word also opens a run.
    constexpr std::array<char, 3> quotes = {'"', '\'', '`'};
    std::string out;
    out.reserve(message.size());
    char open = 0;
    for (const char c : message) {
        if (open == 0) {
            out += c;
            for (const char q : quotes) {
                if (c == q) open = q;
            }
        } else if (c == open) {
            out += kEllipsis;
            out += c;
            open = 0;
        }
    }
    if (open != 0) out += kEllipsis;
    return out;
}

// Takes the lines after the first "stack:" line, trimmed, with blank ones skipped, up to 8 of
// them. It stops at a line starting with "backtrace". Example: "  0: a+0x1" and "  1: b+0x2" give
// "0: a+0x1 | 1: b+0x2".
std::string stack_lines(const std::vector<std::string_view>& lines) {
    std::string stack;
    std::size_t taken = 0;
    bool in_stack = false;
    for (std::string_view line : lines) {
        if (!in_stack) {
            in_stack = line.starts_with("stack:");
            continue;
        }
        line = detail::trim_white_space(line);
        if (line.empty()) continue;
        if (line.starts_with("backtrace") || taken == kStackLines) break;
        if (taken++ > 0) stack += " | ";
        stack += line;
    }
    return stack;
}

}  // namespace

// Drops trailing white space and "---" terminators, then keeps what follows the last "\n---\n".
// Example: "A\n---\nB\n---\n" becomes "A\n---\nB\n" and then "B\n".
std::string_view last_crash_entry(std::string_view tail) {
    while (std::size_t n = detail::trailing_space_length(tail)) tail.remove_suffix(n);
    while (tail.ends_with("---")) tail.remove_suffix(3);
    const std::size_t separator = tail.rfind("\n---\n");
    if (separator != std::string_view::npos) tail.remove_prefix(separator + 5);
    return tail;
}

// The first line splits at its first ": " into head and message. The head loses everything up to
// and including the first " v", so where starts with the version text. The second line, the note,
// becomes the action.
CrashEntry parse_crash_entry(std::string_view tail) {
    const std::string_view entry = detail::trim_white_space(last_crash_entry(tail));
    const std::vector<std::string_view> lines = split_lines(entry);
    const std::string_view line1 = lines.front();
    const std::string_view line2 = lines.size() > 1 ? lines[1] : std::string_view{};

    std::string_view head = line1;
    std::string_view message;
    if (const std::size_t colon = line1.find(": "); colon != std::string_view::npos) {
        head = line1.substr(0, colon);
        message = line1.substr(colon + 2);
    }
    if (const std::size_t version = head.find(" v"); version != std::string_view::npos) head.remove_prefix(version + 2);

    CrashEntry result;
    result.kind = entry_kind(line1);
    result.where = first_chars(head, kWhereChars);
    result.message = first_chars(shorten_quoted_runs(message), kMessageChars);
    result.action = first_chars(line2, kActionChars);
    result.stack = stack_lines(lines);
    return result;
}

// Skips white space after the marker and takes the next token up to white space, allowing one
// leading '+'. The whole token must be decimal digits that fit in uint64. Example: marker
// "heartbeat " in "(heartbeat 12 s ago)" gives 12, while "0x1F", "12s" or an overflowing number
// give nullopt.
std::optional<std::uint64_t> number_after(std::string_view line, std::string_view marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + marker.size());
    while (std::size_t n = detail::leading_space_length(rest)) rest.remove_prefix(n);
    std::size_t end = 0;
    while (end < rest.size() && detail::leading_space_length(rest.substr(end)) == 0) ++end;
    std::string_view token = rest.substr(0, end);
    if (token.starts_with('+')) token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc{} || ptr != token.data() + token.size()) return std::nullopt;
    return value;
}

}  // namespace kelvra
