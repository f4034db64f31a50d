/*
 * Checks the minisign functions against files written by the stock minisign tool and against their
 * own output: reading, verifying, signing, secret key round trips, refusal of malformed text, and
 * reading secret keys that have no checksum. The tool's fixtures show the formats match what
 * others write, while freshly generated key pairs cover signing without any stored secret key.
 */
#include "minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Made once with the minisign command-line tool: its public key, the message, a prehashed signature and a
// legacy (whole-message) one, so our reader and verifier are checked against the format as others write it.
constexpr std::string_view kToolPublicKey =
    "untrusted comment: minisign public key 8821942D0C21AC0C\n"
    "RWQMrCEMLZQhiMJa/9n7N2lwB9N/8wMU4D16WxktkHmEXIFW0M9qRj7H\n";
// The fixtures sign these exact bytes, including the trailing newline; any change breaks
// verification.
constexpr std::string_view kToolMessage = "Dayglass release bytes\n";
constexpr std::string_view kToolSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQMrCEMLZQhiJ7TR2Z9fflo7uSoV5I+Z20L3PRBwZai5Vr+ro6vV4x/8mWVuredBASPZeYDvELP3suwLTj2W36ANgiQine5hQ0=\n"
    "trusted comment: version:0.3.1 file:msg.txt\n"
    "ogAdgeS2/zQYVUGkCgAulqPRzBnEjmZQfjPlBMnYhfmJkFxJDgISxveGNpzv0e0cSRBUgxMkl5oLhLcwXpqyBw==\n";
constexpr std::string_view kToolLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWQMrCEMLZQhiAIevBG6UmxSl3xE/okyEU2byAwTV3giZwqHqjw4UAgS2QgQhDzFpZpR0oGJB64qQnqOn89qpuKTXy6FN9oHHgc=\n"
    "trusted comment: legacy\n"
    "pUoX0Ym8sqIkhxrGUrjE9LInA4Sr/C6+K76i/gBwutwzfi+IesJ90f3UWiP+SmP75v7ByLkLw+GxdgCnsSwjBQ==\n";

TEST(Minisign, VerifiesWhatTheMinisignToolSigned) {
    auto key = minisign::parse_public_key(kToolPublicKey);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(minisign::key_id_hex(key->key_id), "8821942D0C21AC0C");

    auto prehashed = minisign::parse_signature(kToolSignature);
    ASSERT_TRUE(prehashed) << prehashed.error();
    EXPECT_TRUE(prehashed->prehashed);
    EXPECT_EQ(prehashed->trusted_comment, "version:0.3.1 file:msg.txt");
    // verify returns a Status, which the EXPECT tests as a bool.
    EXPECT_TRUE(minisign::verify(*key, *prehashed, kToolMessage));

    auto legacy = minisign::parse_signature(kToolLegacySignature);
    ASSERT_TRUE(legacy) << legacy.error();
    EXPECT_FALSE(legacy->prehashed);
    EXPECT_TRUE(minisign::verify(*key, *legacy, kToolMessage));

    // The bare key line is a key too.
    EXPECT_TRUE(minisign::parse_public_key("RWQMrCEMLZQhiMJa/9n7N2lwB9N/8wMU4D16WxktkHmEXIFW0M9qRj7H"));
}

// Starts from one valid fixture and changes one thing at a time, so each case reaches a different
// check in verify's order.
TEST(Minisign, EachKindOfMismatchHasItsOwnError) {
    const auto key = minisign::parse_public_key(kToolPublicKey).value();
    const auto signature = minisign::parse_signature(kToolSignature).value();

    // One extra byte changes the digest, so the message signature fails before the trusted comment
    // is ever checked.
    auto changed_message = minisign::verify(key, signature, "Dayglass release bytes!\n");
    ASSERT_FALSE(changed_message);
    EXPECT_EQ(changed_message.error(), "signature verification failed");

    // Only the comment changes, so the message signature still passes and the global signature
    // fails.
    auto other_comment = signature;
    other_comment.trusted_comment = "version:9.9.9 file:msg.txt";
    auto comment = minisign::verify(key, other_comment, kToolMessage);
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error(), "trusted comment signature verification failed");

    // A fresh key gets a random id, so the id check fails first and the error names the signer's
    // id.
    const auto other_key = minisign::generate_key_pair().public_key;
    auto wrong_key = minisign::verify(other_key, signature, kToolMessage);
    ASSERT_FALSE(wrong_key);
    EXPECT_NE(wrong_key.error().find("8821942D0C21AC0C"), std::string::npos) << wrong_key.error();
}

TEST(Minisign, SignsWhatItsOwnAndTheToolsReadersAccept) {
    const minisign::KeyPair pair = minisign::generate_key_pair();
    // A 1 MiB message; sign hashes it with BLAKE2b and signs the digest.
    const std::string message(1 << 20, 'x');
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());

    auto text = minisign::sign(pair.secret_key, bytes, "version:0.3.2 file:Dayglass-0.3.2-setup.run");
    ASSERT_TRUE(text) << text.error();
    auto key = minisign::parse_public_key(minisign::public_key_text(pair.public_key));
    ASSERT_TRUE(key) << key.error();
    auto signature = minisign::parse_signature(*text);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->trusted_comment, "version:0.3.2 file:Dayglass-0.3.2-setup.run");
    EXPECT_TRUE(minisign::verify(*key, *signature, bytes));

    // The secret key goes out and back through the text form, with the checksum computed by
    // secret_key_text.
    auto secret = minisign::parse_secret_key(minisign::secret_key_text(pair.secret_key));
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(secret->key, pair.secret_key.key);
    EXPECT_EQ(secret->key_id, pair.secret_key.key_id);

    EXPECT_FALSE(minisign::sign(pair.secret_key, bytes, "two\nlines"));
}

TEST(Minisign, MalformedTextsAreRefused) {
    // Refused in turn for: empty text, too few lines, a first line that is not a comment, a
    // non-base64 signature line, a global signature line cut short, non-empty trailing text, and a
    // signature line far shorter than 74 bytes.
    const std::vector<std::string> bad_signatures = {
        "",
        "untrusted comment: x\n",
        "not a comment\nRUQM\ntrusted comment: x\nAAAA\n",
        "untrusted comment: x\n!!!!\ntrusted comment: x\nAAAA\n",
        std::string(kToolSignature.substr(0, kToolSignature.size() - 10)) + "\n",
        std::string(kToolSignature) + "trailing text\n",
        "untrusted comment: x\nRUQMrCEM\ntrusted comment: x\n" + std::string(88, 'A') + "\n",
    };
    for (const std::string& text : bad_signatures) EXPECT_FALSE(minisign::parse_signature(text)) << text;

    // Empty text, a comment alone, a key line decoding to far fewer than 42 bytes, and two key
    // lines.
    const std::vector<std::string> bad_keys = {"", "untrusted comment: only a comment\n", "RWQMrCEMLZQhiMJa",
                                               "RWQMrCEMLZQhiMJa/9n7N2lwB9N/8wMU4D16WxktkHmEXIFW0M9qRj7H\nRWQM"};
    for (const std::string& text : bad_keys) EXPECT_FALSE(minisign::parse_public_key(text)) << text;

    // A secret key with a flipped byte fails its checksum.
    std::string secret = minisign::secret_key_text(minisign::generate_key_pair().secret_key);
    // 100 characters into the base64 line lands near decoded byte 75, inside the 64-byte key
    // (bytes 62 to 125), so the stored checksum no longer matches. The ternary guarantees the
    // character actually changes.
    const std::size_t at = secret.find('\n') + 100;
    secret[at] = secret[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(minisign::parse_secret_key(secret));
}

// The stock minisign tool writes unencrypted secret keys ("minisign -G -W") with an all-zero checksum; such a
// key is read when its public half is the one its seed gives.
TEST(Minisign, UnencryptedKeysWithoutAChecksumAreReadWhenTheirHalvesAgree) {
    const minisign::KeyPair pair = minisign::generate_key_pair();
    // Rebuilds the key text with the last 32 decoded bytes (the checksum) zeroed. The slice takes
    // the key line without the comment line or its final newline.
    auto without_checksum = [](const minisign::SecretKey& key) {
        const std::string text = minisign::secret_key_text(key);
        const std::size_t line = text.find('\n') + 1;
        std::string bytes = minisign::base64_decode(text.substr(line, text.size() - line - 1)).value();
        std::fill(bytes.end() - 32, bytes.end(), '\0');
        return text.substr(0, line) + minisign::base64_encode(bytes) + "\n";
    };
    auto stock = minisign::parse_secret_key(without_checksum(pair.secret_key));
    ASSERT_TRUE(stock) << stock.error();
    EXPECT_EQ(stock->key, pair.secret_key.key);

    minisign::SecretKey damaged = pair.secret_key;
    // Byte 40 falls in bytes 32 to 63, the public half. The seed is unchanged, so the public key
    // derived from it no longer matches.
    damaged.key[40] ^= 1;  // in the public half
    auto refused = minisign::parse_secret_key(without_checksum(damaged));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "secret key: checksum mismatch");
}

}  // namespace
