#include <gtest/gtest.h>

#include <functional>

#include "LedgerLines.h"
#include "attest/SoftwareAttestation.h"
#include "ledger/AttestationCache.h"
#include "ledger/Summary.h"
#include "ledger/Verification.h"
#include "platform/Crypto.h"
#include "support/Program.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

const std::string kTag = "quillmeter-attest:";

class AttestationCacheTest : public ::testing::Test {
  protected:
    // A summary of one day signed by a fresh device key, with the key's attestation.
    SignedSummary signedSummary(std::int64_t tokens = 10) {
        auto keyId = service.generateKey();
        EXPECT_TRUE(keyId.ok());
        auto attestation = service.attestKey(*keyId, Crypto::sha256Bytes(kTag + *keyId));
        EXPECT_TRUE(attestation.ok());
        Summary s;
        s.records = 1;
        s.days["2026-12-16"]["m"] = {tokens, 0, 0, 0};
        const std::string text = *s.encoded();
        auto assertion = service.generateAssertion(*keyId, Crypto::sha256Bytes(text));
        EXPECT_TRUE(assertion.ok());
        return {Crypto::base64(*assertion), Crypto::base64(*attestation), *keyId, text};
    }

    Verification verify(const SignedSummary& doc, std::string_view appId = test::kAppId,
                        std::string_view tag = kTag) {
        Verification::Input in;
        in.summary = doc;
        in.attestations = &cache;
        return Verification::run(in, appId, tag);
    }

    test::TempDir home;
    KeyStore store{home / "keys"};
    SoftwareAttestation service{store, test::kAppId};
    AttestationCache cache;
};

TEST_F(AttestationCacheTest, ARememberedAttestationServesOnlyItsExactInputs) {
    const SignedSummary good = signedSummary();
    const SignedSummary other = signedSummary(20);
    const Verification first = verify(good);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(cache.size(), 1u);
    const Verification again = verify(good);
    ASSERT_TRUE(again.ok());  // found, and still the same verdict and kind of key
    EXPECT_EQ(again.keyKind, first.keyKind);
    EXPECT_FALSE(again.keyKind.empty());
    EXPECT_EQ(cache.size(), 1u);

    // With the sound attestation remembered, every other input is checked in full and
    // refused as it is without a cache; nothing refused is remembered.
    struct Case {
        const char* name;
        std::function<void(SignedSummary&)> change;
        std::string appId = test::kAppId;
        std::string tag = kTag;
        const char* place;  // of the first problem
    };
    const Case cases[] = {
        {"another app", {}, "OTHERTEAM1.org.quillmeter.Quillmeter", kTag, "attestation"},
        {"another tag", {}, test::kAppId, "other-tag:", "attestation"},
        {"another key id", [&](SignedSummary& d) { d.keyId = other.keyId; }, test::kAppId, kTag,
         "attestation"},
        {"another key's attestation", [&](SignedSummary& d) { d.attestation = other.attestation; },
         test::kAppId, kTag, "attestation"},
        {"a byte of the attestation",
         [](SignedSummary& d) { d.attestation[d.attestation.size() / 2] ^= 0x01; }, test::kAppId,
         kTag, "attestation"},
        // The signature is checked on every run, the attestation found or not.
        {"another summary under the assertion",
         [](SignedSummary& d) { d.summary.replace(d.summary.find("10"), 2, "11"); }, test::kAppId,
         kTag, "published"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedSummary doc = good;
        if (c.change) c.change(doc);
        Verification::Input in;
        in.summary = doc;
        in.summaryName = "published";
        in.attestations = &cache;
        Verification v = Verification::run(in, c.appId, c.tag);
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.problems.front().place, c.place) << v.problems.front().text;
        EXPECT_FALSE(v.summary);
        EXPECT_EQ(cache.size(), 1u);
    }
}

TEST_F(AttestationCacheTest, HoldsAtMostItsCapacityOldestGoingFirst) {
    AttestationCache small(2);
    const SignedSummary docs[] = {signedSummary(1), signedSummary(2), signedSummary(3)};
    for (const SignedSummary& d : docs) {
        Verification::Input in;
        in.summary = d;
        in.attestations = &small;
        ASSERT_TRUE(Verification::run(in, test::kAppId, kTag).ok());
    }
    EXPECT_EQ(small.size(), 2u);
    auto id = [&](const SignedSummary& d) {
        return AttestationCache::identify(d.attestation, d.keyId, test::kAppId, kTag);
    };
    EXPECT_FALSE(small.find(id(docs[0])));
    EXPECT_TRUE(small.find(id(docs[1])));
    EXPECT_TRUE(small.find(id(docs[2])));
}

}  // namespace
}  // namespace quillmeter
