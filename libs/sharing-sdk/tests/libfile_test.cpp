#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <nlohmann/json.hpp>

#include "files.hpp"
#include "kelvra/sdk/config.hpp"
#include "kelvra/sdk/libfile.hpp"
#include "kelvra/sdk/native.hpp"
#include "standins.hpp"
#include "support/waits.hpp"

namespace kelvra::sdk {
namespace {

using testing::read_bytes;
using testing::read_text;
using testing::write_bytes;
using testing::write_text;

// One mebibyte, 1,048,576 bytes; the cases below show 1 MiB is the smallest size the checks
// accept.
constexpr std::size_t mib = std::size_t{1024} * 1024;

// An x86-64 ELF header followed by filler: enough for the shape rules.
std::vector<std::uint8_t> elf(std::size_t size, std::uint8_t elf_class = 2, std::uint16_t machine = 62) {
    std::vector<std::uint8_t> bytes(size, 0x90);
    // ELF magic, then the class byte (2 is 64-bit, 1 is 32-bit), little-endian data and version 1;
    // size must be at least 20 for the writes that follow.
    const std::uint8_t header[] = {0x7F, 'E', 'L', 'F', elf_class, 1, 1, 0};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    bytes[16] = 3;  // shared object
    bytes[17] = 0;
    // The machine number is stored little-endian in bytes 18 and 19, so 62 becomes 62, 0 and 183
    // becomes 183, 0.
    bytes[18] = static_cast<std::uint8_t>(machine & 0xFF);
    bytes[19] = static_cast<std::uint8_t>(machine >> 8);
    return bytes;
}

std::vector<std::uint8_t> text_bytes(const std::string& text, std::size_t pad_to = 0) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Padding with spaces lets a text case pass the size limits, so only the page check can reject
    // it.
    if (bytes.size() < pad_to) bytes.resize(pad_to, ' ');
    return bytes;
}

class LibraryFiles : public ::testing::Test {
protected:
    // Its public key is the one configured, so only signatures made by this signer can pass.
    testing::TestSigner signer;
    testing::TempDir temp;

    void SetUp() override { configure_with(""); }
    // Configuring an empty SdkConfig clears the key and URLs so nothing carries over into the next
    // test.
    void TearDown() override { configure({}); }

    // Sets the download base and the two domains the download may try, always with this test's
    // public key.
    void configure_with(const std::string& download_base, const std::string& primary = "",
                        const std::string& domain_b = "") {
        SdkConfig config;
        config.download_base_url = download_base;
        config.primary_domain = primary;
        config.alternate_domain_b = domain_b;
        config.library_public_key = signer.public_key;
        configure(config);
    }

    // A library and its signature written to `path`.
    void put_library(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
        write_bytes(path, bytes);
        // The signature goes beside the library at signature_path(path), where check_library_file
        // looks for it.
        write_text(signature_path(path), signer.sign(bytes));
    }
};

// Each case breaks one rule, and together they fix the order of checks: page before size (the 4
// KiB HTML and the short JSON fail as pages, not as too small), size before the ELF header, header
// before CPU, CPU before signature.
TEST_F(LibraryFiles, ShapeAndPublisherRulesGiveTheFirstFailure) {
    const testing::TestSigner other;
    auto tampered = elf(2 * mib);
    const std::string tampered_signature = signer.sign(tampered);
    // The signature is made before one bit is flipped, so it is genuine but for other bytes.
    tampered[100] ^= 1;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string signature;
        std::string error;  // empty: accepted
    };
    const std::string page = "downloaded file is an HTML/text page, not a native library";
    // 900 × 1024 = 921,600 bytes is under 1 MiB, while exactly 1 MiB passes, so the lower limit is
    // inclusive; a 32-bit header carrying the x86-64 number still fails as the wrong CPU, so the
    // class is checked with the machine.
    const std::vector<Case> cases = {
        {"html page", text_bytes("<!DOCTYPE html><html><body>502 Bad Gateway</body></html>", 4096), "", page},
        {"bom and spaces before html", text_bytes("\xEF\xBB\xBF \r\n\t<HTML>", 3 * mib), "", page},
        {"html further in", text_bytes("oops <Html> page", 3 * mib), "", page},
        {"json error", text_bytes(R"({"error":"not found"})"), "", page},
        {"900 KiB", elf(std::size_t{900} * 1024), "", "native library too small (921600 bytes), probably truncated"},
        {"no ELF header", text_bytes("MZ\x90", 2 * mib), "", "not a Linux shared library (no ELF header)"},
        {"32-bit x86", elf(2 * mib, 1, 3), "", "Linux shared library is for the wrong CPU (machine 0x0003)"},
        {"arm64", elf(2 * mib, 2, 183), "", "Linux shared library is for the wrong CPU (machine 0x00B7)"},
        {"32-bit with the x86-64 number", elf(2 * mib, 1, 62), "", "Linux shared library is for the wrong CPU (machine 0x003E)"},
        {"no signature", elf(2 * mib), "", "library signature check failed"},
        {"another key", elf(2 * mib), other.sign(elf(2 * mib)), "library signature check failed"},
        {"tampered bytes", tampered, tampered_signature, "library signature check failed"},
        {"exactly 1 MiB, signed", elf(mib), signer.sign(elf(mib)), ""},
    };
    for (const auto& c : cases) {
        const auto result = validate_library_bytes(c.bytes, c.signature);
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            // Only the prefix is compared, so detail after the fixed text may vary.
            EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << c.name;
        }
    }
}

TEST_F(LibraryFiles, WithoutAConfiguredKeyNothingPasses) {
    // Clearing the configuration drops the public key, so even bytes signed by this test's signer
    // are refused.
    configure({});
    const auto bytes = elf(mib);
    const auto result = validate_library_bytes(bytes, signer.sign(bytes));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "library signature check failed: no publisher key is configured");
}

TEST_F(LibraryFiles, FileCheckRefusesAnOversizedFileWithoutReadingItAndNeedsTheSignatureBeside) {
    const auto big = temp.path() / "big.so";
    write_bytes(big, {});
    // A sparse file one byte over 200 MiB (209,715,200) holds no data, so it must be refused from
    // its size alone; the exact count appears in the error.
    ASSERT_EQ(::truncate(big.c_str(), 209715201), 0);  // sparse
    EXPECT_EQ(check_library_file(big).error(), "native library too large (209715201 bytes)");

    const auto library = temp.path() / "libcorvane.so";
    write_bytes(library, elf(mib));
    // Without the signature file, the error names the missing libcorvane.so.minisig beside the
    // library.
    EXPECT_NE(check_library_file(library).error().find("libcorvane.so.minisig"), std::string::npos);
    put_library(library, elf(mib));
    EXPECT_TRUE(check_library_file(library).ok());
    EXPECT_FALSE(check_library_file(temp.path() / "missing.so").ok());
}

TEST_F(LibraryFiles, SaveAtomicallyLeavesNoPartFileAndNamesTheTargetOnFailure) {
    // Folders a and b do not exist, so save_atomically creates them; the second save replaces the
    // first.
    const auto path = temp.path() / "a" / "b" / "file.bin";
    ASSERT_TRUE(save_atomically(path, text_bytes("first")).ok());
    ASSERT_TRUE(save_atomically(path, text_bytes("second")).ok());
    EXPECT_EQ(read_text(path), "second");
    // Writing goes through a .part sibling, which must be gone after a success.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));

    const auto folder = temp.path() / "a-folder";
    std::filesystem::create_directories(folder / "inside");
    // A non-empty folder at the target cannot be replaced, forcing the failure path; the error
    // starts with the target's path, and the .part file is gone here too.
    const auto failed = save_atomically(folder, text_bytes("x"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("couldn't save " + folder.string() + ": ", 0), 0u) << failed.error();
    EXPECT_FALSE(std::filesystem::exists(folder.string() + ".part"));
}

TEST_F(LibraryFiles, GoodCopyIsKeptWithItsSignatureAndRestoredOnlyWhenItPasses) {
    const auto library = temp.path() / "libcorvane.so";
    const auto good = temp.path() / "libcorvane.so.good";
    const auto bytes = elf(mib);
    put_library(library, bytes);
    // The good copy sits beside the library as libcorvane.so.good, with its signature copied to
    // signature_path(good).
    ASSERT_TRUE(save_good_copy(library).ok());
    EXPECT_EQ(read_bytes(good), bytes);
    EXPECT_EQ(read_text(signature_path(good)), read_text(signature_path(library)));

    write_text(library, "corrupt");
    // Restoring puts back the good bytes, which then pass the full check again.
    ASSERT_TRUE(restore_good_copy(library));
    EXPECT_EQ(read_bytes(library), bytes);
    EXPECT_TRUE(check_library_file(library).ok());

    write_text(good, "also corrupt");
    // A good copy that fails the check is deleted instead of restored, so the next attempt finds
    // none and also returns false.
    EXPECT_FALSE(restore_good_copy(library));
    EXPECT_FALSE(std::filesystem::exists(good));
    EXPECT_FALSE(restore_good_copy(library));  // none left
}

TEST(DownloadLog, KeepsTheLastDayAndTreatsMalformedLogsAsEmpty) {
    const std::uint64_t now = 1'000'000;
    // With now at 1,000,000 the day starts after 913,600 (86,400 s earlier): 913,600 is dropped,
    // 913,601 kept, and a time after now, 1,000,050, is kept too, in log order.
    EXPECT_EQ(read_download_log(R"({"downloads":[913601,913600,999999,1000050]})", now),
              (std::vector<std::uint64_t>{913601, 999999, 1000050}));
    // Any malformed part empties the whole log: a wrong shape, a negative or fractional number, a
    // string among good times (999,999 is lost with it) or cut-off JSON.
    for (const char* text : {"", "[]", "{}", R"({"downloads":{}})", R"({"downloads":[1,-2]})",
                             R"({"downloads":[999999,"x"]})", R"({"downloads":[1.5]})", "{\"downloads\":[9"}) {
        EXPECT_TRUE(read_download_log(text, now).empty()) << text;
    }
}

// Two of the maker's applications take downloads and give them back on the same log at once, as failed downloads
// do: no change is lost, so no download is refused and the log ends empty.
TEST(DownloadLog, TwoProcessesTakingAndGivingBackAtOnceLoseNoChange) {
    // With three downloads allowed per day, any lost give-back leaves an entry behind, and three
    // left behind would make later reservations fail.
    constexpr std::size_t each = 100;
    testing::TempDir temp;
    const auto log = temp.path() / "download-log.json";
    // Takes a download and gives it back, `each` times; how many were refused.
    auto take_and_give_back = [&] {
        std::size_t failures = 0;
        for (std::size_t i = 0; i < each; ++i) {
            const auto reserved = reserve_download(log);
            if (!reserved.ok()) {
                ++failures;
                continue;
            }
            // Giving the reservation back removes its entry, as a failed download does.
            withdraw_download(log, *reserved);
        }
        return failures;
    };
    // The pipe is a start gate: the child blocks reading one byte until the parent writes it, so
    // both loops start close together.
    int start[2];
    ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char go = 0;
        // The child exits 0 only when the gate opened and none of its reservations were refused;
        // _exit skips the exit handlers copied from the test process.
        const bool started = ::read(start[0], &go, 1) == 1;
        ::_exit(started && take_and_give_back() == 0 ? 0 : 1);
    }
    const bool started = ::write(start[1], "g", 1) == 1;
    const std::size_t refused = started ? take_and_give_back() : 0;
    const auto status = dayglass::testing::wait_for_exit(child, "the other process using the log");
    ::close(start[0]);
    ::close(start[1]);
    ASSERT_TRUE(started);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(refused, 0U);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the other process was refused a download";
    // If no change was lost, every entry was given back and the log reads as empty.
    EXPECT_EQ(read_download_log(read_text(log), unix_now()), std::vector<std::uint64_t>{}) << read_text(log);
}

TEST(RemoteVersion, ReadsTheTrimmedVersionText) {
    EXPECT_EQ(read_remote_version(R"({"dynamicBindingVersion":" 2.5.0 "})"), "2.5.0");
    // Only a JSON string is read, trimmed; a number, a non-object or text that is not JSON gives
    // an empty string.
    EXPECT_EQ(read_remote_version(R"({"dynamicBindingVersion":250})"), "");
    EXPECT_EQ(read_remote_version("[]"), "");
    EXPECT_EQ(read_remote_version("not json"), "");
}

TEST(CompareVersions, NumericPartsWithMissingPartsAsZero) {
    // Missing parts count as zero (2.3 = 2.3.0), parts compare as numbers (2.10 > 2.9), leading
    // "v"s, spaces and a "+" are ignored, non-numeric text counts as zero ("abc" = "0"), and a
    // part too large to parse compares equal to 0.
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {"2.3.4", "2.3.4.0", 0}, {"2.4", "2.3.9", 1},   {"abc", "0", 0},         {"2.10", "2.9", 1},
        {"v2.3.4", "2.3.4", 0},  {"2.3", "2.3.0", 0},   {" 2.3.5 ", "2.3.4", 1}, {"1.+2", "1.2", 0},
        {"2.3.3", "2.3.4", -1},  {"vv3", "2.9.9", 1},   {"1.99999999999999999999", "1.0", 0},
    };
    for (const auto& [a, b, expected] : cases) EXPECT_EQ(compare_versions(a, b), expected) << a << " vs " << b;
}

class Download : public LibraryFiles {
protected:
    testing::DownloadStandin server;
    std::filesystem::path destination;
    // The configured base followed by the platform folder and file name.
    std::string library_path = "/native_libs_v2/linux_amd64/libcorvane.so";

    void SetUp() override {
        configure_with(server.url("/native_libs_v2"));
        destination = temp.path() / "lib" / "libcorvane.so";
    }

    void serve(const std::vector<std::uint8_t>& bytes, bool signed_by_us = true) {
        server.put(library_path, std::string(bytes.begin(), bytes.end()));
        // The signature is served at the library path plus .minisig.
        if (signed_by_us) server.put(library_path + ".minisig", signer.sign(bytes));
    }

    std::vector<std::uint64_t> logged() {
        // The log is download-log.json beside the destination; entries older than a day are
        // dropped on reading.
        return read_download_log(read_text(destination.parent_path() / "download-log.json"), unix_now());
    }

    // The download's error text, empty when it succeeded.
    std::string download() {
        const auto result = download_library("linux_amd64", "libcorvane.so", destination);
        return result.ok() ? std::string() : result.error();
    }

    // download() in a process of its own, as another of the maker's applications.
    std::string download_in_other_process() {
        int out[2];
        // The child writes its error text, nothing on success, to the pipe and exits 0 only if all
        // of it was written.
        if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            const std::string text = download();
            const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(out[1]);
        if (child < 0) {
            ::close(out[0]);
            return "no process";
        }
        const auto text = dayglass::testing::read_to_end(out[0], "the other process's download outcome");
        ::close(out[0]);
        // The child is waited for after its output is read; an abnormal or non-zero exit becomes
        // an error text holding the raw status.
        const auto status = dayglass::testing::wait_for_exit(child, "the other process downloading");
        if (!status.ok()) return status.error();
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            return "the other process failed: " + std::to_string(*status);
        }
        return dayglass::testing::read_or_why(text);
    }
};

TEST_F(Download, SavesAVerifiedLibraryWithItsSignatureAndLogsTheDownload) {
    // One MiB plus 5 bytes, just over the minimum size.
    const auto bytes = elf(mib + 5);
    serve(bytes);
    const auto result = download_library("linux_amd64", "libcorvane.so", destination);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_bytes(destination), bytes);
    EXPECT_TRUE(check_library_file(destination).ok());
    const std::string log = read_text(destination.parent_path() / "download-log.json");
    // The log is written as compact JSON with no spaces or newlines.
    EXPECT_EQ(log.find_first_of(" \n"), std::string::npos) << log;
    EXPECT_EQ(logged().size(), 1u);
}

// Each refused body still takes a place in the log (i + 1 after case i), so afterwards a good,
// signed library is refused too, with a 24 h wait since all three entries are new.
TEST_F(Download, RefusedBodiesAreNeverSavedButCountTowardsTheBudget) {
    const auto bytes = elf(mib);
    struct Case {
        const char* name;
        std::string body;
        std::string signature;  // empty: none served
        std::string error;
    };
    const std::vector<Case> cases = {
        {"html error page", "<html><body>blocked</body></html>", "", "downloaded file is an HTML/text page"},
        {"unsigned", std::string(bytes.begin(), bytes.end()), "", server.url(library_path) + ".minisig: HTTP 404"},
        {"wrongly signed", std::string(bytes.begin(), bytes.end()), testing::TestSigner().sign(bytes),
         "library signature check failed"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        server.put(library_path, c.body);
        if (c.signature.empty()) {
            server.remove(library_path + ".minisig");
        } else {
            server.put(library_path + ".minisig", c.signature);
        }
        const auto result = download_library("linux_amd64", "libcorvane.so", destination);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << c.name << ": " << result.error();
        EXPECT_FALSE(std::filesystem::exists(destination)) << c.name;
        EXPECT_EQ(logged().size(), i + 1) << c.name;
    }
    serve(bytes);
    const auto fourth = download_library("linux_amd64", "libcorvane.so", destination);
    ASSERT_FALSE(fourth.ok());
    EXPECT_EQ(fourth.error(), "native library downloaded 3 times in 24 h; next try in about 24 h");
}

TEST_F(Download, FourthDownloadWithinADayIsRefusedWithTheHourHint) {
    const std::uint64_t now = unix_now();
    // The oldest entry, now - 84600, leaves the 24 h window in 1,800 s; the hint reads about 1 h.
    const std::string log = nlohmann::json{{"downloads", {now - 84600, now - 3600, now - 60}}}.dump();
    write_text(destination.parent_path() / "download-log.json", log);
    serve(elf(mib));
    const auto result = download_library("linux_amd64", "libcorvane.so", destination);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "native library downloaded 3 times in 24 h; next try in about 1 h");
    // The budget is checked before any request is made.
    EXPECT_EQ(server.requests(library_path), 0);
}

// Two downloads at once with one left of the day's budget, from two threads or two of the maker's applications:
// the server holds the first once it has passed the budget, and the second comes meanwhile. Only the first may
// go; when it brings no body it gives its download back.
TEST_F(Download, TwoDownloadsAtOnceWithOneLeftLetOnlyOneGo) {
    const auto bytes = elf(mib);
    struct Answer {
        const char* name;
        std::string body;
        int status;
        // Whether the first download's log entry should stay.
        bool counted;
    };
    const std::vector<Answer> answers = {
        {"library", std::string(bytes.begin(), bytes.end()), 200, true},
        {"empty body", "", 200, false},
        {"HTTP error", "gone", 410, false},
    };
    const std::vector<std::pair<const char*, std::function<std::string()>>> second_downloads = {
        {"thread", [&] { return download(); }},
        {"process", [&] { return download_in_other_process(); }},
    };
    server.put(library_path + ".minisig", signer.sign(bytes));
    for (const auto& answer : answers) {
        for (const auto& [where, second_download] : second_downloads) {
            SCOPED_TRACE(std::string(answer.name) + ", second download in another " + where);
            // Clears the folder and its log so each combination starts from the same two entries.
            std::filesystem::remove_all(destination.parent_path());
            const std::uint64_t now = unix_now();
            // Two entries in the last day leave one of the three places.
            const std::vector<std::uint64_t> earlier = {now - 84600, now - 60};
            write_text(destination.parent_path() / "download-log.json", nlohmann::json{{"downloads", earlier}}.dump());
            server.put(library_path, answer.body, answer.status);
            server.hold(library_path, true);

            auto first = std::async(std::launch::async, [&] { return download(); });
            const bool first_held = server.wait_for_held_request(dayglass::testing::kPatience);
            // The second runs only while the first is held, so it sees the first's reservation
            // already in the log.
            const std::string second = first_held ? second_download() : "";
            // Released before the assertions, so a failing one does not leave the first download
            // blocked on the held request.
            server.let_go();
            ASSERT_TRUE(first_held) << "the first download's request did not come";
            ASSERT_TRUE(dayglass::testing::wait_ready(first, "the first download's end"));

            EXPECT_EQ(second, "native library downloaded 3 times in 24 h; next try in about 1 h");
            const std::string first_error = first.get();
            EXPECT_EQ(first_error.empty(), answer.counted) << first_error;
            auto times = logged();
            // A library keeps three entries; an empty body or HTTP error gives the reservation
            // back, leaving two.
            EXPECT_EQ(times.size(), answer.counted ? 3u : 2u);
            // Only the first two entries are compared, so the earlier times keep their place ahead
            // of any new one.
            times.resize(std::min(times.size(), earlier.size()));
            EXPECT_EQ(times, earlier) << "the earlier downloads stay logged";
        }
    }
}

TEST_F(Download, EmptyAndFailedAnswersAreNotCountedAndTheLastErrorIsGiven) {
    server.put(library_path, "");
    auto result = download_library("linux_amd64", "libcorvane.so", destination);
    // An empty 200 answer fails with the URL and "empty download".
    EXPECT_EQ(result.error(), server.url(library_path) + ": empty download");
    server.put(library_path, "gone", 410);
    result = download_library("linux_amd64", "libcorvane.so", destination);
    // Both the HTTP status and the body text appear in the error.
    EXPECT_EQ(result.error(), server.url(library_path) + ": HTTP 410 gone");
    // Neither failed answer is logged.
    EXPECT_TRUE(logged().empty());
}

TEST_F(Download, TriesDomainBWhenThePrimaryDomainFails) {
    testing::TempDir other;
    const std::string dead = "127.0.0.1:1";
    configure_with("http://" + dead + "/native_libs_v2", dead, server.host());
    serve(elf(mib));
    const auto result = download_library("linux_amd64", "libcorvane.so", destination);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(server.requests(library_path), 1);
}

TEST_F(Download, DestinationWithoutFolderIsRefused) {
    // A bare file name has no parent folder and is refused.
    EXPECT_EQ(download_library("linux_amd64", "libcorvane.so", "libcorvane.so").error(), "library path has no folder");
}

}  // namespace
}  // namespace kelvra::sdk
