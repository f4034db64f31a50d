// embed-assets: writes a C++ table of Brotli-compressed files for the webshell layer.
//
//   embed-assets --name <symbol> --cpp <out.cpp> --hpp <out.hpp> [--depfile <out.d>]
//                [--source <folder-or-file>=<dest>]... [--exclude <pattern>]... [--script <file>]...
//
// Every file of each source folder is stored under <dest> joined with its path inside the folder; a single file
// is stored at <dest> (or under it when <dest> ends with "/"). A later source replaces an earlier one at the
// same path. Destination paths matching an --exclude pattern (fnmatch, "*" also matches "/") are left out.
// Each file is compressed with Brotli, quality 11, window 22 bits. The table is sorted by path, so the reader
// can binary-search it. --script files are hashed (SHA-256, base64) into the content-security-policy source
// tokens kept beside the table.
#include <brotli/encode.h>
#include <fnmatch.h>
#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Filled by parse; sources keep command-line order, which is what lets collect have a later
// --source replace an earlier one at the same path.
struct Options {
    std::string name;
    fs::path cpp;
    fs::path hpp;
    std::optional<fs::path> depfile;
    std::vector<std::pair<fs::path, std::string>> sources;
    std::vector<std::string> excludes;
    std::vector<fs::path> scripts;
};

// Exits with status 1, so a caller never sees it return and needs no error path.
[[noreturn]] void fail(const std::string& text) {
    std::cerr << "embed-assets: " << text << "\n";
    std::exit(1);
}

Options parse(int argc, char** argv) {
    Options o;
    // Every flag takes exactly one value, so arguments are consumed in pairs; a flag given last,
    // with no value, fails.
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) fail("missing value after " + flag);
        std::string value = argv[++i];
        if (flag == "--name") {
            o.name = value;
        } else if (flag == "--cpp") {
            o.cpp = value;
        } else if (flag == "--hpp") {
            o.hpp = value;
        } else if (flag == "--depfile") {
            o.depfile = fs::path(value);
        } else if (flag == "--source") {
            // Splitting at the last "=" lets the source path contain "=": "a=b=/x" gives source
            // "a=b" and destination "/x".
            auto eq = value.rfind('=');
            // The destination must be non-empty and begin with "/".
            if (eq == std::string::npos || eq + 1 >= value.size() || value[eq + 1] != '/')
                fail("--source needs <path>=/<dest>: " + value);
            o.sources.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (flag == "--exclude") {
            o.excludes.push_back(value);
        } else if (flag == "--script") {
            o.scripts.emplace_back(value);
        } else {
            fail("unknown option " + flag);
        }
    }
    // Sources, excludes, scripts and the depfile are optional; with no sources the table is simply
    // empty.
    if (o.name.empty() || o.cpp.empty() || o.hpp.empty()) fail("--name, --cpp and --hpp are required");
    return o;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) fail("cannot read " + path.string());
    return s.str();
}

// Avoids a doubled slash: ("/", "js/a.js") gives "/js/a.js", ("/app", "js/a.js") gives
// "/app/js/a.js".
std::string join_dest(const std::string& dest, const std::string& rel) {
    if (dest.ends_with('/')) return dest + rel;
    return dest + "/" + rel;
}

// Destination path -> source file, later sources replacing earlier ones.
std::map<std::string, fs::path> collect(const Options& o) {
    std::map<std::string, fs::path> files;
    for (const auto& [src, dest] : o.sources) {
        std::error_code ec;
        // The error_code overloads never throw; a path that cannot be examined falls through to
        // the "no such file or folder" failure.
        if (fs::is_directory(src, ec)) {
            // Folder symlinks are followed; incrementing with ec ends the loop at the first
            // listing error, which fails just below.
            for (auto it = fs::recursive_directory_iterator(src, fs::directory_options::follow_directory_symlink, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_regular_file()) continue;
                // generic_string joins with "/", so keys are the same whatever the host separator.
                files[join_dest(dest, fs::relative(it->path(), src).generic_string())] = it->path();
            }
            if (ec) fail("cannot list " + src.string() + ": " + ec.message());
        } else if (fs::is_regular_file(src, ec)) {
            // "/img/" with the file "logo.svg" stores "/img/logo.svg"; "/favicon" stores the file
            // at exactly "/favicon".
            files[dest.ends_with('/') ? dest + src.filename().string() : dest] = src;
        } else {
            fail("no such file or folder: " + src.string());
        }
    }
    // Excludes run after all sources are merged, so they drop a path whichever source gave it;
    // flags 0 means "*" also matches "/".
    std::erase_if(files, [&](const auto& entry) {
        for (const auto& pattern : o.excludes)
            if (fnmatch(pattern.c_str(), entry.first.c_str(), 0) == 0) return true;
        return false;
    });
    return files;
}

std::string compress(const std::string& data, const fs::path& source) {
    // The buffer gets the encoder's worst-case bound; a bound of 0 falls back to the input size
    // plus 1024.
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    // size goes in as the buffer's capacity and comes back as the bytes written, hence the resize.
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        fail("cannot compress " + source.string());
    out.resize(size);
    return out;
}

// The content-security-policy source token of a script: 'sha256-<base64 of the digest>'.
std::string script_hash(const std::string& text) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    // A SHA-256 digest is 32 bytes; length comes back as the bytes actually written.
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* b64 = g_base64_encode(digest, length);
    std::string token = std::string("'sha256-") + b64 + "'";
    g_free(b64);
    return token;
}

// Produces a C++ string literal; every other byte below 0x20 or from 0x7f up becomes a three-digit
// octal escape, newline as "\012", so a following digit can never join the escape.
std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            // buf holds the backslash, three digits and the terminator.
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void write_file(const fs::path& path, const std::string& content) {
    std::error_code ec;
    // The error is ignored here; a folder that could not be made shows up as the failed flush
    // below.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // flush returns the stream, whose state also reflects a failed open.
    if (!out.flush()) fail("cannot write " + path.string());
}

std::string depfile_path(const fs::path& p) {
    std::string out;
    for (char c : p.string()) {
        if (c == ' ' || c == '#' || c == '\\') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    auto files = collect(o);

    std::ostringstream hpp;
    hpp << "// Generated by embed-assets: the embedded asset table " << o.name << ".\n"
        << "#pragma once\n\n#include \"webshell/assets.hpp\"\n\n"
        << "const webshell::AssetTable& " << o.name << "();\n";

    std::ostringstream cpp;
    // The header is included by file name alone, so it must be found beside the generated source
    // or on the include path.
    cpp << "// Generated by embed-assets from " << files.size() << " files.\n"
        << "#include \"" << o.hpp.filename().string() << "\"\n\n#include <cstdint>\n#include <string_view>\n\n"
        << "namespace {\n\n";
    std::ostringstream entries;
    size_t index = 0;
    // files is a std::map, so entries come out in byte-wise sorted path order, the order the
    // reader binary-searches; index gives each array a unique name d0, d1, ...
    for (const auto& [dest, source] : files) {
        std::string data = read_file(source);
        std::string packed = compress(data, source);
        cpp << "const std::uint8_t d" << index << "[] = {";
        for (size_t i = 0; i < packed.size(); ++i) {
            // 24 bytes per line keeps the generated source readable.
            if (i % 24 == 0) cpp << "\n";
            cpp << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ",";
        }
        cpp << "\n};\n";
        // Each entry is path, compressed bytes, compressed size and original size.
        entries << "    {" << cpp_string(dest) << ", d" << index << ", sizeof d" << index << ", " << data.size()
                << "u},\n";
        ++index;
    }
    std::ostringstream hashes;
    for (const auto& script : o.scripts) hashes << "    " << cpp_string(script_hash(read_file(script))) << ",\n";

    // A zero-length array is not valid C++, so an empty table is an empty span instead.
    if (files.empty()) {
        cpp << "constexpr std::span<const webshell::AssetEntry> kEntries{};\n";
    } else {
        cpp << "\nconstexpr webshell::AssetEntry kEntries[] = {\n" << entries.str() << "};\n";
    }
    if (o.scripts.empty()) {
        cpp << "constexpr std::span<const std::string_view> kScriptHashes{};\n";
    } else {
        cpp << "\nconstexpr std::string_view kScriptHashes[] = {\n" << hashes.str() << "};\n";
    }
    cpp << "\nconst webshell::AssetTable kTable{kEntries, kScriptHashes};\n\n}  // namespace\n\n"
        << "const webshell::AssetTable& " << o.name << "() { return kTable; }\n";

    write_file(o.hpp, hpp.str());
    write_file(o.cpp, cpp.str());

    if (o.depfile) {
        std::ostringstream dep;
        // The generated source is the target; each embedded file and script is a dependency by
        // absolute path, so a change to any of them reruns the tool.
        dep << depfile_path(o.cpp) << ":";
        for (const auto& [dest, source] : files) dep << " \\\n  " << depfile_path(fs::absolute(source));
        for (const auto& script : o.scripts) dep << " \\\n  " << depfile_path(fs::absolute(script));
        dep << "\n";
        write_file(*o.depfile, dep.str());
    }
    return 0;
}
