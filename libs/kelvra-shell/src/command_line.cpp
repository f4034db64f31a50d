/*
 * Reads this process's arguments from /proc and answers the early-start questions asked of them:
 * which owner pid to watch, which pid to wait for before a relaunch, whether an uninstall report
 * was asked for, and whether an autostart launch should stop because the user switched autostart
 * off. It also builds the app identifier from the product slug and waits for a predecessor process
 * to end.
 */
#include "kelvra/early_start.hpp"

#include "kelvra/autostart.hpp"
#include "platform/processes.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace kelvra {

namespace {

constexpr std::string_view kWatchOwner = "--watch-owner=";
constexpr std::string_view kRelaunchAfter = "--relaunch-after=";
constexpr std::chrono::milliseconds kPredecessorWait{15'000};

}  // namespace

// Drops every hyphen from the slug: "my-app" gives "app.kelvra.myapp".
std::string identifier_for_slug(std::string_view slug) {
    std::string identifier = "app.kelvra.";
    for (const char c : slug) {
        if (c != '-') identifier += c;
    }
    return identifier;
}

// The arguments are NUL-separated and include the program path as the first one. A trailing NUL
// adds no empty argument, and an unreadable file gives an empty list.
std::vector<std::string> process_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        args.emplace_back(bytes, start, end - start);
        start = end + 1;
    }
    return args;
}

// Accepts an optional '+' and then only digits that fit in 32 bits: "+42" gives 42, while "-1",
// "12a" and "" give nullopt.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t pid = 0;
    const auto [ptr, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (err != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return pid;
}

// The first --watch-owner= argument decides, even when its pid doesn't parse.
std::optional<std::uint32_t> watch_owner_pid(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg.starts_with(kWatchOwner)) return parse_pid(std::string_view(arg).substr(kWatchOwner.size()));
    }
    return std::nullopt;
}

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
    for (const std::string& arg : args) {
        if (arg == wanted) return true;
    }
    return false;
}

// Skips the program path at index 0.
bool wants_uninstall_report(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--report-uninstall") return true;
    }
    return false;
}

// Unlike watch_owner_pid, an unparsable value is skipped and the search goes on.
std::optional<std::uint32_t> relaunch_after_pid(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (!arg.starts_with(kRelaunchAfter)) continue;
        if (std::optional<std::uint32_t> pid = parse_pid(std::string_view(arg).substr(kRelaunchAfter.size()))) return pid;
    }
    return std::nullopt;
}

bool autostart_switched_off(const std::vector<std::string>& args, const platform::Folders& folders,
                            std::string_view name) {
    // Only a plain autostart launch is stopped. Restarted, updated and relaunched processes always
    // go ahead.
    if (!has_arg(args, "--autostart") || has_arg(args, "--restarted") || has_arg(args, "--updated")) return false;
    if (std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg.starts_with(kRelaunchAfter); }))
        return false;
    return startup_approved_disabled(folders, name);
}

// Waits at most 15 s and ignores whether the process ended.
void wait_for_process_exit(platform::Processes& processes, std::uint32_t pid) {
    (void)processes.wait_for_exit(pid, kPredecessorWait);
}

}  // namespace kelvra
