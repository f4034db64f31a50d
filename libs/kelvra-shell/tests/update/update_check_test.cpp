/*
 * Checks the parts of the update check: an update id made from a machine id, key ids read from
 * minisign keys and signatures, the list of release endpoints, semantic version order, and the
 * rule for offering a release. check_with_keys is driven through a scripted factory. The factory
 * maps a key to a fixed check answer and records each key it is asked to build, so tests see both
 * the outcome and how many checks ran. Signatures are real, made with freshly generated key pairs,
 * so key ids and trusted comments are the ones check_with_keys actually reads.
 */
#include "kelvra/update/update_check.hpp"

#include <gtest/gtest.h>

#include <map>

#include "kelvra/update/semver.hpp"
#include "minisign/minisign.hpp"

namespace kelvra {
namespace {

using webshell::UpdateError;
using webshell::UpdateRecord;
using webshell::UpdateResult;

std::string base64(std::string_view bytes) { return minisign::base64_encode(bytes); }

// Each instance generates its own key pair; the two-key test relies on two instances having
// different key ids.
struct SignedKey {
    minisign::KeyPair pair = minisign::generate_key_pair();
    std::string public_b64() const { return base64(minisign::public_key_text(pair.public_key)); }
    // Signs message with a trusted comment of "version:" plus the version and any extra text, e.g.
    // "version:1.3.0 rollback:true file:x.run". Returns the signature text base64-encoded, the
    // form a release record carries.
    std::string signature_b64(std::string_view message, std::string_view version, std::string_view more = "") const {
        const auto text = minisign::sign(pair.secret_key,
                                         std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                                         "version:" + std::string(version) + std::string(more));
        return base64(text.value());
    }
};

TEST(UpdateCheck, UpdateIdIsFnv1aOfTheMachineId) {
    // The expected value is fixed for this input, and an empty machine id still gives 16
    // characters.
    EXPECT_EQ(update_id("6f1c9a52-8d3e-4b7a-9c21-0e5f4d3b2a19"), "673536228fee30c0");
    EXPECT_EQ(update_id("").size(), 16u);
}

TEST(UpdateCheck, KeyIdComesFromKeysAndSignaturesAlike) {
    const SignedKey key;
    const auto from_key = minisign_key_id(key.public_b64());
    // A signature and the public key that made it must give the same key id, equal to the one the
    // key pair reports.
    const auto from_signature = minisign_key_id(key.signature_b64("bytes", "1.0.0"));
    ASSERT_TRUE(from_key);
    EXPECT_EQ(from_key, from_signature);
    EXPECT_EQ(*from_key, key.pair.public_key.key_id);

    // Rejected inputs: text that is not base64, a single line, a second line that is too short or
    // not base64, and bytes that are not valid text.
    for (const std::string& bad : {std::string("not base64!"), base64("one line only"), base64("comment\nAAAA"),
                                  base64("comment\n%%%%\n"), base64(std::string("a\n") + "\xff\xfe")})
        EXPECT_FALSE(minisign_key_id(bad)) << bad;
}

TEST(UpdateCheck, EndpointsTakeOnlyAnHttpsOverride) {
    const auto endpoints = [](const char* override_value) {
        // Staging is on here, so paths use the staging segment. The {{current_version}}
        // placeholder stays as written.
        return update_endpoints(override_value, "https://primary.test", "https://fallback.test/", "dayglass", true);
    };
    EXPECT_EQ(endpoints(nullptr),
              (std::vector<std::string>{"https://primary.test/dayglass/staging/latest.json?v={{current_version}}",
                                        "https://fallback.test/dayglass/staging/latest.json?v={{current_version}}"}));
    // A plain http override is ignored and the primary and fallback addresses remain. The override
    // is taken only with an https scheme, and extra trailing slashes on it are dropped before the
    // path is added.
    EXPECT_EQ(endpoints("http://127.0.0.1:9/").size(), 2u);
    EXPECT_EQ(endpoints("HTTPS://upper.test").size(), 2u);
    EXPECT_EQ(endpoints("https://override.test//").front(),
              "https://override.test/dayglass/staging/latest.json?v={{current_version}}");
    // With both base addresses empty there is nothing to check. Stable releases use the stable
    // segment.
    EXPECT_EQ(update_endpoints(nullptr, "", "", "dayglass", false).size(), 0u);
    EXPECT_EQ(update_endpoints(nullptr, "https://p.test", "", "dayglass", false).front(),
              "https://p.test/dayglass/stable/latest.json?v={{current_version}}");
}

TEST(UpdateCheck, SemanticVersionOrder) {
    // value() throws on a parse failure, so every pair compared below must parse.
    const auto cmp = [](std::string_view a, std::string_view b) {
        return compare_semver(parse_semver(a).value(), parse_semver(b).value());
    };
    EXPECT_TRUE(cmp("1.5.0", "1.4.0") > 0);
    EXPECT_TRUE(cmp("1.10.0", "1.9.9") > 0);
    EXPECT_TRUE(cmp("1.5.0-beta.2", "1.5.0-beta.1") > 0);
    // A prerelease ranks below its release. Numeric identifiers compare as numbers (11 above 2),
    // and numeric identifiers rank below alphanumeric ones.
    EXPECT_TRUE(cmp("1.5.0-beta.3", "1.5.0") < 0);
    EXPECT_TRUE(cmp("1.0.0-alpha", "1.0.0-alpha.1") < 0);
    EXPECT_TRUE(cmp("1.0.0-alpha.beta", "1.0.0-beta") < 0);
    EXPECT_TRUE(cmp("1.0.0-beta.11", "1.0.0-beta.2") > 0);
    EXPECT_TRUE(cmp("1.0.0-rc.1", "1.0.0-beta.11") > 0);
    EXPECT_TRUE(cmp("1.0.0-1", "1.0.0-alpha") < 0);
    // Build metadata counts in this order: a version with it ranks above the same version without
    // it, and numeric build parts compare as numbers, so 2 is below 10.
    EXPECT_TRUE(cmp("1.0.0+build.2", "1.0.0") > 0);
    EXPECT_TRUE(cmp("1.0.0+2", "1.0.0+10") < 0);
    EXPECT_TRUE(cmp("0.3.1", "0.3.1") == 0);
    // Rejected: missing or extra parts, leading zeros, empty prerelease or build text, a v prefix,
    // non-numeric parts, empty identifiers, and a major number too large to hold.
    for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "v1.0.0", "1.0.x", "",
                            "1.0.0-a..b", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// An updater whose check gives what the test scripted for its key.
class ScriptedSource final : public UpdateSource {
public:
    // check always returns the scripted answer, download yields no bytes and install succeeds,
    // since these tests look only at the check.
    explicit ScriptedSource(UpdateResult<std::optional<UpdateRecord>> answer) : answer_(std::move(answer)) {}
    UpdateResult<std::optional<UpdateRecord>> check() const override { return answer_; }
    UpdateResult<std::vector<std::uint8_t>> download(const UpdateRecord&) const override { return std::vector<std::uint8_t>{}; }
    base::Status install(const std::vector<std::uint8_t>&, const UpdateRecord&) const override { return {}; }

private:
    UpdateResult<std::optional<UpdateRecord>> answer_;
};

struct Scripted {
    std::map<std::string, UpdateResult<std::optional<UpdateRecord>>> by_key;
    std::vector<std::string> built;
    // The factory records each key before looking it up, so built lists failed lookups too. An
    // unknown key gives the error "no such key".
    UpdaterFactory factory() {
        return [this](const std::string& key) -> base::Result<std::shared_ptr<const UpdateSource>> {
            built.push_back(key);
            auto it = by_key.find(key);
            if (it == by_key.end()) return base::Error{"no such key"};
            return std::shared_ptr<const UpdateSource>(std::make_shared<ScriptedSource>(it->second));
        };
    }
};

// The manifest's version is overwritten with the release's version. OfferRule expects the check to
// replace the 30 s download timeout with 900 s.
UpdateRecord release(std::string version, nlohmann::json manifest = nlohmann::json::object(), std::string signature = "") {
    manifest["version"] = version;
    return UpdateRecord{.version = std::move(version), .url = "https://u.test/i.run", .signature = std::move(signature),
                        .manifest = std::move(manifest), .endpoint = "", .download_timeout = std::chrono::seconds(30)};
}

TEST(UpdateCheck, OfferRule) {
    // How the release was signed: the trusted comment names its version only, or allows a rollback as well.
    enum class Signed { Plain, Rollback, RollbackFalse };
    struct Case {
        const char* running;
        const char* offered;
        nlohmann::json manifest;
        Signed comment;
        CheckOutcome::Kind kind;
        bool rollback;
    };
    using K = CheckOutcome::Kind;
    const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json asks = {{"rollback", true}};
    // Columns: running version, offered version, manifest, signed comment, expected kind, expected
    // rollback flag. An older release is offered only when the manifest has a boolean rollback
    // true and the signed comment has rollback:true. A string "true" or an equal version does not
    // count. A newer release is offered with rollback false whatever the manifest says, and an
    // unparsable version on either side gives an error.
    const std::vector<Case> cases = {
        {"1.4.0", "1.5.0", none, Signed::Plain, K::Available, false},
        {"1.4.0", "1.3.0", none, Signed::Plain, K::None, false},
        {"1.4.0", "1.3.0", asks, Signed::Rollback, K::Available, true},
        // The manifest alone cannot ask for an older release: its signed comment must allow it too.
        {"1.4.0", "1.3.0", asks, Signed::Plain, K::None, false},
        {"1.4.0", "1.3.0", asks, Signed::RollbackFalse, K::None, false},
        {"1.4.0", "1.3.0", none, Signed::Rollback, K::None, false},
        {"1.4.0", "1.3.0", {{"rollback", "true"}}, Signed::Rollback, K::None, false},
        {"1.4.0", "1.4.0", asks, Signed::Rollback, K::None, false},
        {"1.4.0", "1.5.0", asks, Signed::Plain, K::Available, false},
        {"1.5.0-beta.1", "1.5.0-beta.2", none, Signed::Plain, K::Available, false},
        {"1.5.0", "1.5.0-beta.3", none, Signed::Plain, K::None, false},
        {"1.4.0", "one point five", none, Signed::Plain, K::Error, false},
        {"dev", "1.5.0", none, Signed::Plain, K::Error, false},
    };
    const SignedKey key;
    for (const Case& c : cases) {
        // The text added after the version in the trusted comment. Plain still adds a file field,
        // so only the rollback flag differs between the cases.
        const char* more = c.comment == Signed::Rollback        ? " rollback:true file:x.run"
                           : c.comment == Signed::RollbackFalse ? " rollback:false"
                                                                : " file:x.run";
        Scripted scripted;
        scripted.by_key["k1"] =
            std::optional<UpdateRecord>(release(c.offered, c.manifest, key.signature_b64("installer", c.offered, more)));
        // No signature here is made with a key called k2, so each case is settled by the single
        // check with k1.
        const CheckOutcome outcome = check_with_keys(scripted.factory(), "k1", "k2", c.running);
        EXPECT_EQ(outcome.kind, c.kind) << c.running << " -> " << c.offered << " " << c.manifest.dump();
        EXPECT_EQ(outcome.rollback, c.rollback) << c.running << " -> " << c.offered;
        if (outcome.kind == K::Available) {
            // An offered update comes with a 900 s download timeout and the source that found it.
            EXPECT_EQ(outcome.update->download_timeout, std::chrono::seconds(900));
            EXPECT_TRUE(outcome.source);
        }
    }
}

TEST(UpdateCheck, AReleaseSignedWithKeyTwoIsCheckedAgainWithKeyTwo) {
    const SignedKey key1;
    const SignedKey key2;
    Scripted scripted;
    // key1's endpoint serves a release signed with key2. That makes the check run again with a
    // source built for key2 and take its newer answer.
    scripted.by_key[key1.public_b64()] =
        std::optional<UpdateRecord>(release("2.0.0", {}, key2.signature_b64("installer", "2.0.0")));
    UpdateRecord second = release("2.0.1", {}, key2.signature_b64("installer", "2.0.1"));
    scripted.by_key[key2.public_b64()] = std::optional<UpdateRecord>(second);

    const CheckOutcome outcome = check_with_keys(scripted.factory(), key1.public_b64(), key2.public_b64(), "1.0.0");
    ASSERT_EQ(outcome.kind, CheckOutcome::Kind::Available);
    EXPECT_EQ(outcome.update->version, "2.0.1");
    // Two sources were built, key1 first, then key2.
    EXPECT_EQ(scripted.built, (std::vector<std::string>{key1.public_b64(), key2.public_b64()}));

    // Signed with key 1, or with a key nobody knows: one check, the update as found.
    for (const SignedKey* signer : {&key1, static_cast<const SignedKey*>(nullptr)}) {
        const SignedKey unknown;
        const SignedKey& by = signer ? *signer : unknown;
        Scripted once;
        once.by_key[key1.public_b64()] = std::optional<UpdateRecord>(release("2.0.0", {}, by.signature_b64("x", "2.0.0")));
        const CheckOutcome found = check_with_keys(once.factory(), key1.public_b64(), key2.public_b64(), "1.0.0");
        EXPECT_EQ(found.kind, CheckOutcome::Kind::Available);
        EXPECT_EQ(once.built.size(), 1u);
    }

    // The second check's answer takes the first one's place, errors and "nothing" included.
    Scripted withdrawn;
    withdrawn.by_key[key1.public_b64()] = std::optional<UpdateRecord>(release("2.0.0", {}, key2.signature_b64("x", "2.0.0")));
    // An empty answer from key2 means nothing to install, even though key1 offered 2.0.0.
    withdrawn.by_key[key2.public_b64()] = std::optional<UpdateRecord>{};
    EXPECT_EQ(check_with_keys(withdrawn.factory(), key1.public_b64(), key2.public_b64(), "1.0.0").kind,
              CheckOutcome::Kind::None);
    withdrawn.by_key[key2.public_b64()] = UpdateError{UpdateError::Kind::Network, "endpoint down"};
    const CheckOutcome failed = check_with_keys(withdrawn.factory(), key1.public_b64(), key2.public_b64(), "1.0.0");
    EXPECT_EQ(failed.kind, CheckOutcome::Kind::Error);
    // The second source's error text is passed through as the outcome's error.
    EXPECT_EQ(failed.error, "endpoint down");
}

TEST(UpdateCheck, ErrorsAreCutTo160Characters) {
    // Worked example: 100 a, one é and 100 b make 201 characters. The cut keeps 160 characters,
    // 100 + 1 + 59, counting the two-byte é as one and keeping it whole.
    const std::string long_text = std::string(100, 'a') + "\u00e9" + std::string(100, 'b');
    EXPECT_EQ(update_error_text(long_text), std::string(100, 'a') + "\u00e9" + std::string(59, 'b'));
    EXPECT_EQ(update_error_text("short"), "short");
    // A truncated UTF-8 sequence is replaced by U+FFFD.
    EXPECT_EQ(update_error_text("bad \xC3"), "bad \uFFFD");
    Scripted scripted;
    // A factory failure becomes the outcome's error text.
    EXPECT_EQ(check_with_keys(scripted.factory(), "missing", "k2", "1.0.0").error, "no such key");
}

}  // namespace
}  // namespace kelvra
