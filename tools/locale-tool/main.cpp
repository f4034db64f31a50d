// locale-tool: build-time helper for the locale files.
//
//   locale-tool merge  --shell DIR --app DIR --out DIR   write OUT/<code>.json for every language
//   locale-tool pseudo --shell DIR --app DIR             regenerate both en-XA.json halves from en.json
//   locale-tool check  --shell DIR --app DIR [--keys N] [--require-all]
//
// The shell's texts ("shell." keys) and the product's texts ("app." keys) live in separate folders, one
// <code>.json per language in each.
#include "locale_files.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using locale_tool::Json;

namespace {

// Every language that `--require-all` adds to the codes found on disk, so each one listed here
// must have both halves. The list includes "en" and the pseudo-locale code.
constexpr std::string_view kAllCodes[] = {"en", "de",      "fr",      "es", "pt-BR", "it", "ja",
                                          "pl", "tr",      "id",      "nl", "ko",    "zh-Hans",
                                          "zh-Hant", "vi", "th",      "ar", "hi",    "uk", "sv", "en-XA"};

// The parsed command line. `keys` stays empty unless `--keys` is given, and `out_dir` is only
// required by `merge`.
struct Options {
    std::string command;
    fs::path shell_dir;
    fs::path app_dir;
    fs::path out_dir;
    std::optional<size_t> keys;
    bool require_all = false;
};

// Returns nullopt for any unusable command line, and `main` turns that into the usage text and
// exit code 2. `argv[1]` is taken as the command without checking it here, and the flags may
// follow in any order.
std::optional<Options> parse_options(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options options;
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag that takes a value is only recognised when a value follows it. As the last
        // argument it falls through to the unexpected-argument branch.
        const bool has_value = i + 1 < argc;
        if (arg == "--shell" && has_value) {
            options.shell_dir = argv[++i];
        } else if (arg == "--app" && has_value) {
            options.app_dir = argv[++i];
        } else if (arg == "--out" && has_value) {
            options.out_dir = argv[++i];
        } else if (arg == "--keys" && has_value) {
            const std::string_view value = argv[++i];
            size_t keys = 0;
            // The number must use up the whole value, so text with trailing characters such as
            // "12x" or "-1" is refused.
            if (std::from_chars(value.data(), value.data() + value.size(), keys).ptr != value.data() + value.size()) {
                std::cerr << "locale-tool: --keys needs a number\n";
                return std::nullopt;
            }
            options.keys = keys;
        } else if (arg == "--require-all") {
            options.require_all = true;
        } else {
            std::cerr << "locale-tool: unexpected argument \"" << arg << "\"\n";
            return std::nullopt;
        }
    }
    // Both folders are needed by every command, and `merge` also needs the output folder.
    if (options.shell_dir.empty() || options.app_dir.empty()) return std::nullopt;
    if (options.command == "merge" && options.out_dir.empty()) return std::nullopt;
    return options;
}

// Binary mode hands the bytes to the parser unchanged, with no newline translation. This matters
// because `run_check` compares the pseudo-locale file byte for byte.
base::Result<std::string> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Error{"cannot be read"};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

base::Result<Json> read_locale(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return base::Error{bytes.error()};
    return locale_tool::parse_locale(*bytes);
}

// The stream is checked after `close()`, so a failure while flushing also reports "cannot be
// written".
base::Status write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) return base::Error{"cannot be written"};
    return {};
}

// Language codes that have a file in the folder.
std::set<std::string> codes_in(const fs::path& dir) {
    std::set<std::string> codes;
    // With an error code the iterator does not throw, so a missing or unreadable folder simply
    // yields no codes. The stem turns "pt-BR.json" into "pt-BR".
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") codes.insert(entry.path().stem().string());
    }
    return codes;
}

// Merges every code found in either folder. A code with only one half fails when the missing file
// cannot be read. Each language is handled independently: a failure is reported and counted, the
// loop goes on, and any failure makes the exit code 1.
int run_merge(const Options& options) {
    const auto shell_codes = codes_in(options.shell_dir);
    const auto app_codes = codes_in(options.app_dir);
    std::set<std::string> codes = shell_codes;
    codes.insert(app_codes.begin(), app_codes.end());
    std::error_code ec;
    // Errors here are ignored; an unusable output folder shows up later as a write failure for
    // each language.
    fs::create_directories(options.out_dir, ec);
    int failures = 0;
    for (const auto& code : codes) {
        const auto shell_path = options.shell_dir / (code + ".json");
        const auto app_path = options.app_dir / (code + ".json");
        auto shell = read_locale(shell_path);
        auto app = read_locale(app_path);
        if (!shell || !app) {
            // When both halves fail, only the shell's error is reported.
            const auto& [path, error] = !shell ? std::pair{shell_path, shell.error()} : std::pair{app_path, app.error()};
            std::cerr << path.string() << ": " << error << "\n";
            ++failures;
            continue;
        }
        auto merged = locale_tool::merge_locales(*shell, *app);
        if (!merged) {
            std::cerr << code << ": " << merged.error() << "\n";
            ++failures;
            continue;
        }
        const auto out_path = options.out_dir / (code + ".json");
        // `dump()` with no indent writes the compact one-line form, not the checked-in layout of
        // `serialize_locale`.
        if (auto written = write_bytes(out_path, merged->dump()); !written) {
            std::cerr << out_path.string() << ": " << written.error() << "\n";
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

// Overwrites en-XA.json in each folder from that same folder's en.json. A failure in one folder
// does not stop the other.
int run_pseudo(const Options& options) {
    int failures = 0;
    for (const auto& dir : {options.shell_dir, options.app_dir}) {
        auto english = read_locale(dir / "en.json");
        if (!english) {
            std::cerr << (dir / "en.json").string() << ": " << english.error() << "\n";
            ++failures;
            continue;
        }
        const auto out_path = dir / (std::string(locale_tool::kPseudo) + ".json");
        const auto bytes = locale_tool::serialize_locale(locale_tool::pseudo_locale(*english));
        if (auto written = write_bytes(out_path, bytes); !written) {
            std::cerr << out_path.string() << ": " << written.error() << "\n";
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

// Collects every problem first and prints them all at the end, so one run reports everything at
// once.
int run_check(const Options& options) {
    std::vector<std::string> problems;
    auto report = [&](const fs::path& path, const std::string& problem) {
        problems.push_back(path.string() + ": " + problem);
    };

    // English first: everything else is compared with it.
    std::map<fs::path, Json> english;
    size_t key_count = 0;
    // Each folder's English half must hold only keys of that folder's prefix.
    for (const auto& [dir, prefix] : {std::pair{options.shell_dir, "shell."}, std::pair{options.app_dir, "app."}}) {
        const auto path = dir / "en.json";
        auto parsed = read_locale(path);
        if (!parsed) {
            report(path, parsed.error());
            continue;
        }
        for (const auto& [key, value] : parsed->items()) {
            if (!key.starts_with(prefix)) report(path, key + ": does not begin with \"" + prefix + "\"");
        }
        // Checking English against itself applies the per-text rules (placeholders, braces, plural
        // categories) to the source texts.
        for (const auto& problem : locale_tool::check_locale(locale_tool::kEnglish, *parsed, *parsed)) report(path, problem);
        key_count += parsed->size();
        english.emplace(dir, std::move(*parsed));
    }
    // Stops early if either English half failed, since every other file is compared with it. If
    // both options name the same folder, the map keeps one entry and the check stops here too.
    if (english.size() != 2) {
        for (const auto& problem : problems) std::cerr << problem << "\n";
        return 1;
    }
    // The count is the total of both English halves; for example, 40 shell keys plus 160 app keys
    // must match `--keys 200`.
    if (options.keys && key_count != *options.keys) {
        problems.push_back("English has " + std::to_string(key_count) + " keys, expected " + std::to_string(*options.keys));
    }

    std::set<std::string> codes = codes_in(options.shell_dir);
    const auto app_codes = codes_in(options.app_dir);
    codes.insert(app_codes.begin(), app_codes.end());
    if (options.require_all) {
        for (const auto code : kAllCodes) codes.insert(std::string(code));
    }
    size_t files = 0;
    for (const auto& code : codes) {
        for (const auto& dir : {options.shell_dir, options.app_dir}) {
            const auto path = dir / (code + ".json");
            // English was checked above. Skipping it here also keeps it out of the `files` count.
            if (code == locale_tool::kEnglish) continue;
            if (!fs::exists(path)) {
                report(path, "missing (every language needs both halves)");
                continue;
            }
            // Counts every existing non-English file, including ones that then fail to read or
            // parse.
            ++files;
            auto bytes = read_bytes(path);
            if (!bytes) {
                report(path, bytes.error());
                continue;
            }
            auto parsed = locale_tool::parse_locale(*bytes);
            if (!parsed) {
                report(path, parsed.error());
                continue;
            }
            const Json& source = english.at(dir);
            for (const auto& problem : locale_tool::check_locale(code, source, *parsed)) report(path, problem);
            // The comparison is byte for byte against freshly generated output, so even a layout
            // difference such as indentation or the trailing newline is reported.
            if (code == locale_tool::kPseudo &&
                *bytes != locale_tool::serialize_locale(locale_tool::pseudo_locale(source))) {
                report(path, "differs from the generator's output (run: locale-tool pseudo)");
            }
        }
    }
    for (const auto& problem : problems) std::cerr << problem << "\n";
    // The "+ 2" counts the two English halves checked at the start.
    std::cout << "locale check: " << files + 2 << " files, " << problems.size() << " problems\n";
    return problems.empty() ? 0 : 1;
}

}  // namespace

// Exit codes are 2 for a usage error or unknown command, 1 when any file fails, and 0 otherwise.
// An unknown command still needs both folders to reach the unknown-command message.
int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "usage: locale-tool merge|pseudo|check --shell DIR --app DIR [--out DIR] [--keys N] [--require-all]\n";
        return 2;
    }
    if (options->command == "merge") return run_merge(*options);
    if (options->command == "pseudo") return run_pseudo(*options);
    if (options->command == "check") return run_check(*options);
    std::cerr << "locale-tool: unknown command \"" << options->command << "\"\n";
    return 2;
}
