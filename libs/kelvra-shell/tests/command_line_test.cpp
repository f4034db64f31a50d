/*
 * Checks the early command-line helpers. These are the strict pid parse, the flags that take a pid
 * from a "--name=value" argument, the uninstall-report flag test, the slug-to-identifier rule and
 * reading the process's own arguments. Each helper takes the whole argument vector, with the
 * program path at index 0.
 */
#include "kelvra/early_start.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Only decimal digits with at most one leading plus are accepted, and the value must fit 32 bits.
// 4294967295 is the largest; 4294967296 fails. A minus sign, leading space, hex prefix, trailing
// letter or empty text all give `nullopt`.
TEST(CommandLine, ProcessIdParseIsTheStandardUnsignedOne) {
    const struct {
        std::string text;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"1234", 1234u},          {"+1234", 1234u},       {"0", 0u},
        {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-5", std::nullopt},
        {"", std::nullopt},       {"+", std::nullopt},    {"++5", std::nullopt},
        {"12a", std::nullopt},    {" 12", std::nullopt},  {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kelvra::parse_pid(c.text), c.pid) << '"' << c.text << '"';
}

// Only the first "--watch-owner=" argument is examined, and it may even sit at index 0.
TEST(CommandLine, FirstWatchOwnerArgumentDecides) {
    EXPECT_EQ(kelvra::watch_owner_pid({"dayglass", "--watch-owner=77", "--watch-dir=/x"}), 77u);
    EXPECT_EQ(kelvra::watch_owner_pid({"--watch-owner=+9"}), 9u);  // the program path counts too
    EXPECT_EQ(kelvra::watch_owner_pid({"dayglass", "--watch-owner=abc"}), std::nullopt);
    // A malformed first one stops the scan: the start is a normal one.
    EXPECT_EQ(kelvra::watch_owner_pid({"dayglass", "--watch-owner=", "--watch-owner=5"}), std::nullopt);
    EXPECT_EQ(kelvra::watch_owner_pid({"dayglass", "--autostart"}), std::nullopt);
}

// The flag must match exactly and must come after index 0. At index 0 it is the program path and
// does not count, and "--report-uninstall=1" is a different argument.
TEST(CommandLine, UninstallReportNeedsALaterArgument) {
    EXPECT_TRUE(kelvra::wants_uninstall_report({"dayglass", "--silent", "--report-uninstall"}));
    EXPECT_FALSE(kelvra::wants_uninstall_report({"--report-uninstall"}));
    EXPECT_FALSE(kelvra::wants_uninstall_report({"--report-uninstall", "--silent"}));
    EXPECT_FALSE(kelvra::wants_uninstall_report({"dayglass", "--report-uninstall=1"}));
    EXPECT_TRUE(kelvra::has_arg({"dayglass", "--report-uninstall", "--reinstall"}, "--reinstall"));
}

// Unlike `watch_owner_pid`, values that fail to parse are skipped. Here -1, empty and 99999999999
// (above 32 bits) are passed over, so 7 is used and the later 8 is never reached.
TEST(CommandLine, RelaunchAfterSkipsValuesThatDoNotParse) {
    EXPECT_EQ(kelvra::relaunch_after_pid({"dayglass", "--relaunch-after=+42"}), 42u);
    EXPECT_EQ(kelvra::relaunch_after_pid({"dayglass", "--relaunch-after=-1", "--relaunch-after=",
                                          "--relaunch-after=99999999999", "--relaunch-after=7",
                                          "--relaunch-after=8"}),
              7u);
    EXPECT_EQ(kelvra::relaunch_after_pid({"--relaunch-after=3"}), 3u);
    EXPECT_EQ(kelvra::relaunch_after_pid({"dayglass", "--relaunch-after=x"}), std::nullopt);
}

// Hyphens are removed and "app.kelvra." is put in front, so "net-meter-pro" becomes
// "app.kelvra.netmeterpro".
TEST(CommandLine, IdentifierDropsHyphensOfTheSlug) {
    EXPECT_EQ(kelvra::identifier_for_slug("dayglass"), "app.kelvra.dayglass");
    EXPECT_EQ(kelvra::identifier_for_slug("net-meter-pro"), "app.kelvra.netmeterpro");
}

// Reads the real arguments of the test process; the test expects index 0 to be the test binary's
// path, whose name contains "command_line".
TEST(CommandLine, ProcessArgumentsStartWithTheProgram) {
    const Args args = kelvra::process_args();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("command_line"), std::string::npos);
}

}  // namespace
