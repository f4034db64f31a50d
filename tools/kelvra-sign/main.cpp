// kelvra-sign: makes minisign key pairs, signs files and checks signatures, for releases and tests.
//   kelvra-sign generate <public-key-file> <secret-key-file>
//   kelvra-sign sign <secret-key-file> <file> [<trusted comment>]   writes <file>.minisig
//   kelvra-sign verify <public-key-file> <file>                      reads <file>.minisig
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "minisign/minisign.hpp"

namespace {

// Gives nullopt on an open or read failure instead of exiting, so each command can name the file
// in its own message.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Writes `text` to a new sibling file that has `mode` from its creation on (a secret key is never readable by
// others, not even for a moment), then renames it over `path`.
bool write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    // A temp left by an earlier failed run is removed first, so O_EXCL can create a fresh one.
    const std::filesystem::path temp = path.string() + ".tmp";
    ::unlink(temp.c_str());
    // O_EXCL with O_NOFOLLOW refuses any existing file or symlink at the temp path, so the file is
    // new and gets mode, less the umask, as it is made.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    std::string_view left = text;
    bool written = true;
    // write may take only part of the text, so the loop resends the rest; EINTR is retried, and 0
    // or another error stops with failure.
    while (written && !left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) left.remove_prefix(static_cast<std::size_t>(n));
    }
    // fsync before the rename, so the name never points at content not yet on disk.
    written = written && ::fsync(fd) == 0;
    // close runs even after an earlier failure, and its own result counts too.
    written = ::close(fd) == 0 && written;
    std::error_code error;
    // rename replaces path in one step, so readers see the old file or the new one, never a
    // partial write.
    if (written) std::filesystem::rename(temp, path, error);
    if (!written || error) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Status 2 marks usage and I/O errors; verify returns 1 for a bad signature, so callers can tell
// the two apart.
int fail(const std::string& text) {
    std::cerr << "kelvra-sign: " << text << "\n";
    return 2;
}

int usage() {
    return fail("usage: kelvra-sign generate <public-key-file> <secret-key-file> | sign <secret-key-file> <file> "
                "[<trusted comment>] | verify <public-key-file> <file>");
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int generate(const std::filesystem::path& public_file, const std::filesystem::path& secret_file) {
    // Only the secret key is protected from overwriting; the public key file is replaced.
    if (std::filesystem::exists(secret_file)) return fail(secret_file.string() + " exists; not overwriting it");
    const minisign::KeyPair pair = minisign::generate_key_pair();
    // The secret key is written first; if writing the public key then fails, the secret key file
    // stays.
    if (!write_file(secret_file, minisign::secret_key_text(pair.secret_key), 0600))
        return fail("cannot write " + secret_file.string());
    if (!write_file(public_file, minisign::public_key_text(pair.public_key), 0644))
        return fail("cannot write " + public_file.string());
    std::cout << "key id " << minisign::key_id_hex(pair.public_key.key_id) << "\n";
    return 0;
}

int sign(const std::filesystem::path& secret_file, const std::filesystem::path& file, const std::string& comment) {
    const auto secret_text = read_file(secret_file);
    if (!secret_text) return fail("cannot read " + secret_file.string());
    auto secret = minisign::parse_secret_key(*secret_text);
    if (!secret) return fail(secret.error());
    const auto bytes = read_file(file);
    if (!bytes) return fail("cannot read " + file.string());
    auto signature = minisign::sign(*secret, bytes_of(*bytes), comment);
    if (!signature) return fail(signature.error());
    // The signature always goes beside the file, under the name verify reads.
    if (!write_file(file.string() + ".minisig", *signature, 0644))
        return fail("cannot write " + file.string() + ".minisig");
    return 0;
}

int verify(const std::filesystem::path& public_file, const std::filesystem::path& file) {
    const auto key_text = read_file(public_file);
    if (!key_text) return fail("cannot read " + public_file.string());
    auto key = minisign::parse_public_key(*key_text);
    if (!key) return fail(key.error());
    const auto signature_text = read_file(file.string() + ".minisig");
    if (!signature_text) return fail("cannot read " + file.string() + ".minisig");
    auto signature = minisign::parse_signature(*signature_text);
    if (!signature) return fail(signature.error());
    const auto bytes = read_file(file);
    if (!bytes) return fail("cannot read " + file.string());
    // Each input is parsed before this check, so only a mismatch reaches the status 1 path.
    if (auto checked = minisign::verify(*key, *signature, bytes_of(*bytes)); !checked) {
        std::cerr << "kelvra-sign: " << file.string() << ": " << checked.error() << "\n";
        return 1;
    }
    // The trusted comment is printed only after the signature was checked against the file.
    std::cout << "good signature; trusted comment: " << signature->trusted_comment << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    // argc counts the program name, so generate takes exactly two paths.
    if (command == "generate" && argc == 4) return generate(argv[2], argv[3]);
    if (command == "sign" && (argc == 4 || argc == 5)) {
        const std::string file_name = std::filesystem::path(argv[3]).filename().string();
        // Without a fourth argument the trusted comment is "file:" and the base name:
        // "dist/app.tar" gives "file:app.tar".
        return sign(argv[2], argv[3], argc == 5 ? argv[4] : "file:" + file_name);
    }
    if (command == "verify" && argc == 4) return verify(argv[2], argv[3]);
    return usage();
}
