/*
 * Implements minisign's text formats and Ed25519 operations on top of libsodium. Parsers split the
 * text into lines, decode each base64 line to an exact byte count, check the two-byte algorithm
 * tag and copy fixed-width fields into the header's structs. Writers build the same byte layouts
 * and put an untrusted comment line in front. Signing always produces the prehashed "ED" form.
 * Verification accepts both "ED" and whole-message "Ed" signatures, then checks the global
 * signature over the signature bytes followed by the trusted comment. The functions that hash,
 * sign or generate keys call init_sodium first, which runs sodium_init once per process.
 */
#include "minisign/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

namespace minisign {
namespace {

// Every key and signature file begins with this line prefix. The key parsers skip it when it is
// present, parse_signature requires it, and the writers emit it.
constexpr std::string_view kCommentPrefix = "untrusted comment: ";
// Must begin the third line of a signature file; the text after it becomes trusted_comment and is
// covered by the global signature.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Checked before any splitting or decoding, so an oversized input is refused without being
// scanned.
constexpr std::size_t kMaxTextBytes = 64 * 1024;

// Secret key file layout: algorithms, KDF parameters, then id, key and checksum.
constexpr std::size_t kKdfSaltBytes = 32;
// The checksum is a 32-byte BLAKE2b hash computed by secret_checksum.
constexpr std::size_t kChecksumBytes = 32;
// 2+2+2+32+8+8+8+64+32 = 158 bytes: signature algorithm, KDF algorithm, checksum algorithm, salt,
// two 8-byte KDF parameters, key id, the 64-byte key and the checksum.
constexpr std::size_t kSecretKeyFileBytes = 2 + 2 + 2 + kKdfSaltBytes + 8 + 8 + 8 + 64 + kChecksumBytes;

// libsodium's functions need sodium_init to have succeeded first. call_once runs it once even when
// several threads make the first call together, and a failure aborts because no crypto call could
// be relied on after it.
void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();
    });
}

// sodium_base64_encoded_len counts the NUL terminator. For example, a 42-byte public key gets a
// 57-character buffer, which is then trimmed to 56.
std::string to_base64(std::span<const std::uint8_t> bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// The buffer is one byte larger than expected, so input that decodes to more bytes either fails
// the length check or overflows the buffer and fails the call; it is never silently truncated.
// Ignore is nullptr and end must reach the text's end, so stray whitespace or trailing characters
// are refused.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t expected) {
    std::vector<std::uint8_t> out(expected + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    if (end != text.data() + text.size() || length != expected) return std::nullopt;
    out.resize(length);
    return out;
}

// The text's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // The loop stops once the text is empty, so a final "\n" adds no empty last line. Empty lines
    // inside the text are kept, for example "a\n\nb" gives "a", "", "b", which keeps line
    // positions fixed for parse_signature.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Copies exactly N bytes. The callers' offsets stay within their buffers because from_base64 has
// already enforced each buffer's exact size.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
    std::copy(from, from + N, out.begin());
}

// Unkeyed BLAKE2b with 64-byte output; this is the digest that prehashed ("ED") signatures sign.
std::array<std::uint8_t, 64> blake2b_512(std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    return digest;
}

// The checksum is a 32-byte BLAKE2b of the "Ed" tag, the key id and the 64-byte key. The temporary
// input holds secret bytes, so it is wiped before returning.
std::array<std::uint8_t, kChecksumBytes> secret_checksum(const SecretKey& key) {
    std::vector<std::uint8_t> input = {'E', 'd'};
    input.insert(input.end(), key.key_id.begin(), key.key_id.end());
    input.insert(input.end(), key.key.begin(), key.key.end());
    std::array<std::uint8_t, kChecksumBytes> sum{};
    crypto_generichash(sum.data(), sum.size(), input.data(), input.size(), nullptr, 0);
    sodium_memzero(input.data(), input.size());
    return sum;
}

// Whether an Ed25519 secret key's public half is the one its seed gives: the stock minisign tool writes its
// unencrypted keys ("minisign -G -W") with an all-zero checksum, so this stands in for it.
bool halves_agree(const SecretKey& key) {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> derived{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    // Derives a key pair from the seed, which is the first crypto_sign_SEEDBYTES (32) bytes of
    // key.key. The derived secret is wiped, and the derived public key is compared, in constant
    // time, with bytes 32 to 63 of the stored key.
    crypto_sign_seed_keypair(derived.data(), secret.data(), key.key.data());
    sodium_memzero(secret.data(), secret.size());
    return sodium_memcmp(derived.data(), key.key.data() + crypto_sign_SEEDBYTES, derived.size()) == 0;
}

// The global signature signs the 64 signature bytes followed directly by the comment text, with no
// separator, so changing either one invalidates it.
std::vector<std::uint8_t> global_message(const Signature& signature) {
    std::vector<std::uint8_t> message(signature.signature.begin(), signature.signature.end());
    message.insert(message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    return message;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    init_sodium();
    // Reinterprets the chars as bytes; no copy is made before encoding.
    return to_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64_decode(std::string_view text) {
    init_sodium();
    // Every 4 characters decode to at most 3 bytes, and 3 spare bytes are added; for example, 56
    // characters give a 45-byte buffer. The original variant requires padding, and the end check
    // refuses trailing characters.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::string key_id_hex(const KeyId& id) {
    std::string out;
    // Walks the bytes from last to first so the id reads as a little-endian number: bytes 01 02 00
    // 00 00 00 00 00 print as "0000000000000201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", *it);
        out += digits;
    }
    return out;
}

base::Result<PublicKey> parse_public_key(std::string_view text) {
    if (text.size() > kMaxTextBytes) return base::Error{"public key: too long"};
    std::vector<std::string_view> lines = lines_of(text);
    // Blank lines anywhere are dropped first, then an optional untrusted comment line, and exactly
    // one line must remain: the key line.
    std::erase_if(lines, [](std::string_view line) { return line.empty(); });
    if (!lines.empty() && lines.front().starts_with(kCommentPrefix)) lines.erase(lines.begin());
    if (lines.size() != 1) return base::Error{"public key: expected one key line"};
    // 2-byte "Ed" tag, 8-byte key id and 32-byte key: 42 bytes, which is 56 base64 characters.
    const auto bytes = from_base64(lines.front(), 2 + 8 + 32);
    if (!bytes) return base::Error{"public key: not a minisign public key"};
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return base::Error{"public key: unsupported algorithm"};
    PublicKey key;
    copy_into(key.key_id, bytes->data() + 2);
    copy_into(key.key, bytes->data() + 10);
    return key;
}

base::Result<Signature> parse_signature(std::string_view text) {
    if (text.size() > kMaxTextBytes) return base::Error{"signature: too long"};
    const std::vector<std::string_view> lines = lines_of(text);
    // Lines are not de-blanked here, so positions are fixed: 0 untrusted comment, 1 signature, 2
    // trusted comment, 3 global signature. Further lines are allowed only when empty.
    if (lines.size() < 4) return base::Error{"signature: incomplete signature file"};
    if (!lines[0].starts_with(kCommentPrefix)) return base::Error{"signature: missing untrusted comment"};
    if (!lines[2].starts_with(kTrustedPrefix)) return base::Error{"signature: missing trusted comment"};
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty()) return base::Error{"signature: unexpected text after the signature"};
    // 74 bytes: tag, key id and signature. The global signature line carries a bare 64 bytes with
    // no tag.
    const auto sig = from_base64(lines[1], 2 + 8 + 64);
    if (!sig) return base::Error{"signature: malformed signature line"};
    const auto global = from_base64(lines[3], 64);
    if (!global) return base::Error{"signature: malformed trusted comment signature"};
    Signature out;
    // The tag decides how verify treats the message; any other tag is refused before any field is
    // copied.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
        out.prehashed = true;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
        out.prehashed = false;
    else
        return base::Error{"signature: unsupported algorithm"};
    copy_into(out.key_id, sig->data() + 2);
    copy_into(out.signature, sig->data() + 10);
    // Everything after the prefix is kept verbatim, spaces included, because the global signature
    // covers these exact bytes.
    out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_into(out.global_signature, global->data());
    return out;
}

base::Result<SecretKey> parse_secret_key(std::string_view text) {
    init_sodium();
    if (text.size() > kMaxTextBytes) return base::Error{"secret key: too long"};
    std::vector<std::string_view> lines = lines_of(text);
    std::erase_if(lines, [](std::string_view line) { return line.empty(); });
    if (!lines.empty() && lines.front().starts_with(kCommentPrefix)) lines.erase(lines.begin());
    if (lines.size() != 1) return base::Error{"secret key: expected one key line"};
    // Uses the same line handling as parse_public_key, but the line must decode to all 158 bytes
    // of the secret key layout.
    auto bytes = from_base64(lines.front(), kSecretKeyFileBytes);
    if (!bytes) return base::Error{"secret key: not a minisign secret key"};
    const std::uint8_t* p = bytes->data();
    // Bytes 0 and 1 hold the signature algorithm and bytes 4 and 5 the checksum algorithm. A
    // nonzero KDF algorithm in bytes 2 and 3 means the key is encrypted.
    if (p[0] != 'E' || p[1] != 'd' || p[4] != 'B' || p[5] != '2')
        return base::Error{"secret key: unsupported algorithm"};
    if (p[2] != 0 || p[3] != 0) return base::Error{"secret key: encrypted keys are not supported"};
    // Skips 54 bytes (the three algorithm tags, the salt and the two KDF parameters) to reach the
    // key id.
    p += 2 + 2 + 2 + kKdfSaltBytes + 8 + 8;
    SecretKey key;
    copy_into(key.key_id, p);
    copy_into(key.key, p + 8);
    const auto sum = secret_checksum(key);
    const std::uint8_t* stored = p + 8 + 64;
    const bool no_checksum = sodium_is_zero(stored, kChecksumBytes) == 1;
    // An all-zero stored checksum switches to the key-halves check; otherwise the computed
    // checksum must match the stored one in constant time.
    const bool intact = no_checksum ? halves_agree(key) : sodium_memcmp(sum.data(), stored, sum.size()) == 0;
    // The decoded buffer holds the secret key, so it is wiped whether or not the check passed.
    sodium_memzero(bytes->data(), bytes->size());
    if (!intact) return base::Error{"secret key: checksum mismatch"};
    return key;
}

base::Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message) {
    init_sodium();
    // The key id is checked first, so a signature from another key gets a message naming both ids
    // rather than a generic failure.
    if (key.key_id != signature.key_id)
        return base::Error{"signature was made with key " + key_id_hex(signature.key_id) + ", expected key " +
                           key_id_hex(key.key_id)};
    int bad = 0;
    if (signature.prehashed) {
        const auto digest = blake2b_512(message);
        bad = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        bad = crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                          key.key.data());
    }
    if (bad != 0) return base::Error{"signature verification failed"};
    // The global signature is checked only after the message signature passes, so a changed
    // message reports the message failure even if the comment also changed.
    const std::vector<std::uint8_t> global = global_message(signature);
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return base::Error{"trusted comment signature verification failed"};
    // An empty Status means success.
    return {};
}

base::Status verify(const PublicKey& key, const Signature& signature, std::string_view message) {
    return verify(key, signature,
                  std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

KeyPair generate_key_pair() {
    init_sodium();
    KeyPair pair;
    crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
    // The key id is 8 random bytes, not derived from the key. It is copied into both halves so
    // that verify's id check matches signatures made with this pair.
    randombytes_buf(pair.public_key.key_id.data(), pair.public_key.key_id.size());
    pair.secret_key.key_id = pair.public_key.key_id;
    return pair;
}

std::string public_key_text(const PublicKey& key) {
    // The same 42-byte layout that parse_public_key reads, placed under a comment line that names
    // the id.
    std::vector<std::uint8_t> bytes = {'E', 'd'};
    bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
    bytes.insert(bytes.end(), key.key.begin(), key.key.end());
    return std::string(kCommentPrefix) + "minisign public key " + key_id_hex(key.key_id) + "\n" + to_base64(bytes) +
           "\n";
}

std::string secret_key_text(const SecretKey& key) {
    init_sodium();
    // A zero KDF algorithm marks the key as unencrypted. The salt and the two KDF parameters (48
    // bytes) are zero-filled.
    std::vector<std::uint8_t> bytes = {'E', 'd', 0, 0, 'B', '2'};
    bytes.resize(bytes.size() + kKdfSaltBytes + 8 + 8, 0);
    bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
    bytes.insert(bytes.end(), key.key.begin(), key.key.end());
    const auto sum = secret_checksum(key);
    bytes.insert(bytes.end(), sum.begin(), sum.end());
    std::string text = std::string(kCommentPrefix) + "minisign secret key " + key_id_hex(key.key_id) + "\n" +
                       to_base64(bytes) + "\n";
    // Wipes only the binary copy; the returned text still encodes the secret key.
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

base::Result<std::string> sign(const SecretKey& key, std::span<const std::uint8_t> message,
                               std::string_view trusted_comment) {
    init_sodium();
    // A line break would split the trusted comment and shift the four-line layout that
    // parse_signature expects.
    if (trusted_comment.find_first_of("\r\n") != std::string_view::npos)
        return base::Error{"the trusted comment must be one line"};
    Signature signature;
    signature.key_id = key.key_id;
    signature.trusted_comment = std::string(trusted_comment);
    const auto digest = blake2b_512(message);
    // Always signs the BLAKE2b digest, matching the "ED" tag written below.
    crypto_sign_detached(signature.signature.data(), nullptr, digest.data(), digest.size(), key.key.data());
    const std::vector<std::uint8_t> global = global_message(signature);
    // global_message reads signature.signature, so this must run after the message signature is
    // filled in.
    crypto_sign_detached(signature.global_signature.data(), nullptr, global.data(), global.size(), key.key.data());

    std::vector<std::uint8_t> sig_line = {'E', 'D'};
    sig_line.insert(sig_line.end(), signature.key_id.begin(), signature.key_id.end());
    sig_line.insert(sig_line.end(), signature.signature.begin(), signature.signature.end());
    return std::string(kCommentPrefix) + "signature from minisign secret key\n" + to_base64(sig_line) + "\n" +
           std::string(kTrustedPrefix) + signature.trusted_comment + "\n" + to_base64(signature.global_signature) +
           "\n";
}

}  // namespace minisign
