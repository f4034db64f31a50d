// Minisign keys and signatures (Ed25519 over a BLAKE2b-512 digest, with a signed trusted comment): reading
// and writing their text forms, verifying and signing. Releases, the sharing library and updates are checked
// with it; the signing side serves the release build and the tests' throw-away keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct SecretKey {
    KeyId key_id{};
    std::array<std::uint8_t, 64> key{};
};

struct KeyPair {
    PublicKey public_key;
    SecretKey secret_key;
};

struct Signature {
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    bool prehashed = true;  // signed over the BLAKE2b-512 digest of the message ("ED"), else the message ("Ed")
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 with padding, as key and signature files are sometimes handed around whole (a manifest's
// signature, a configured public key). Decoding refuses anything else: other characters, missing padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// A public key file's text (comment line and key line) or the bare base64 key line.
base::Result<PublicKey> parse_public_key(std::string_view text);
// A signature file's text: untrusted comment, signature, trusted comment, global signature.
base::Result<Signature> parse_signature(std::string_view text);
// An unencrypted secret key file's text.
base::Result<SecretKey> parse_secret_key(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits of the little-endian number.
std::string key_id_hex(const KeyId& id);

// Checks `message` against `signature` made with `key`. The key id, the signature and the trusted comment's
// signature each fail with a text of their own.
base::Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message);
base::Status verify(const PublicKey& key, const Signature& signature, std::string_view message);

KeyPair generate_key_pair();
std::string public_key_text(const PublicKey& key);
// The secret key file, unencrypted: keep it outside the repository with owner-only access.
std::string secret_key_text(const SecretKey& key);
// A signature file's text for `message`. The trusted comment is one line; line breaks in it are refused.
base::Result<std::string> sign(const SecretKey& key, std::span<const std::uint8_t> message,
                               std::string_view trusted_comment);

}  // namespace minisign
