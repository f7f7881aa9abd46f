// The server vouches for a TPM attestation key after a live challenge, with a software TPM
// (swtpm) playing the device: the happy path, the refusals of the challenge, a wrong answer
// and the daily bound per TPM.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "attest/AttestationObject.h"
#include "attest/CBOR.h"
#include "attest/KeyStore.h"
#include "attest/TPMAttestationFormat.h"
#include "attest/tpm/TPMAttestation.h"
#include "platform/OpenSSLPointers.h"
#include "server/ActivationAuthority.h"
#include "server/ServerFixture.h"
#include "server/TPMRoots.h"
#include "support/Sandbox.h"
#include "support/SandboxedTests.h"
#include "support/SoftwareTPM.h"

namespace quillmeter {
namespace {

class ActivationTest : public test::ServerFixture {
  protected:
    void SetUp() override {
        if (!test::Sandbox::problem().empty()) GTEST_SKIP() << test::Sandbox::problem();
        if (auto missing = test::SoftwareTPM::missing(); !missing.empty()) GTEST_SKIP() << missing;
        ServerFixture::SetUp();
        TPMAttestation::quietLibrary();
        std::string reason;
        ASSERT_TRUE(tpm.start(&reason)) << reason;
        device.emplace(KeyStore(tpmDir.path() / "keys"), config.appIdentifier(), tpm.tcti());
        deviceKeyId = *device->generateKey();
        auto object = device->attestKey(deviceKeyId,
                                        Crypto::sha256Bytes(config.attestationTag + deviceKeyId));
        ASSERT_TRUE(object) << object.error().description;
        attestation = *object;
        gist.content = deviceKeyId + "\n";
        auto ek = device->endorsementCertificate();
        ASSERT_TRUE(ek) << ek.error().description;
        endorsement = *ek;
        auto ak = device->attestationKey();
        ASSERT_TRUE(ak) << ak.error().description;
        akArea = ak->publicArea;

        std::filesystem::create_directories(rootsDir.path() / "makers");
        std::filesystem::copy_file(test::SoftwareTPM::authorityCertificate(),
                                   rootsDir.path() / "makers" / "swtpm.pem");
        auto loaded = TPMRoots::load(rootsDir.path() / "makers");
        ASSERT_TRUE(loaded) << loaded.error().description;
        roots.emplace(std::move(*loaded));
        auto opened =
            ActivationAuthority::open(rootsDir.path() / "activation-key.pem", config.publicURL);
        ASSERT_TRUE(opened) << opened.error().description;
        authority.emplace(std::move(*opened));
        app = makeApp(config, "https://api.github.com", &*roots, &*authority);
    }

    nlohmann::json challengeBody() const {
        return {{"login", "octocat"},
                {"gist_id", gistId},
                {"attestation", Crypto::base64(attestation)},
                {"ek_certificate", Crypto::base64(endorsement)},
                {"ak_public", Crypto::base64(akArea)}};
    }

    std::pair<int, nlohmann::json> call(const std::string& path, const nlohmann::json& body) {
        ServerResponse r = post(body.dump(), false, path);
        auto document = JSON::parse(r.body);
        return {r.status, document ? *document : nlohmann::json()};
    }

    // The whole exchange as the program runs it: the status of the activation and its answer.
    std::pair<int, nlohmann::json> activateOnce() {
        auto [status, challenge] = call("/api/attest/challenge", challengeBody());
        if (status != 200) return {status, challenge};
        auto secret = device->activateCredential(
            *Crypto::fromBase64(challenge["credential_blob"].get<std::string>()),
            *Crypto::fromBase64(challenge["encrypted_secret"].get<std::string>()));
        if (!secret) return {0, {{"error", secret.error().description}}};
        return call("/api/attest/activate", {{"login", "octocat"},
                                             {"gist_id", gistId},
                                             {"challenge", challenge["challenge"]},
                                             {"secret", Crypto::base64(*secret)}});
    }

    test::TempDir tpmDir;
    test::TempDir rootsDir;
    test::SoftwareTPM tpm{tpmDir.path()};
    std::optional<TPMAttestation> device;
    std::string deviceKeyId;
    std::string attestation;
    std::string endorsement;
    std::string akArea;
    std::optional<TPMRoots> roots;
    std::optional<ActivationAuthority> authority;
};

TEST_F(ActivationTest, ALiveChallengeEarnsAnAttestationKeyCertificate) {
    auto [status, answer] = activateOnce();
    ASSERT_EQ(status, 200) << answer.dump();
    std::vector<std::string> x5c;
    for (const auto& item : answer["x5c"])
        x5c.push_back(*Crypto::fromBase64(item.get<std::string>()));
    ASSERT_EQ(x5c.size(), 2u);
    EXPECT_EQ(x5c[1], authority->certificate());

    auto vouched = TPMAttestationFormat::vouched(attestation, x5c);
    ASSERT_TRUE(vouched);
    EXPECT_EQ(AttestationObject::problems(*vouched, config.appIdentifier(), config.attestationTag,
                                          deviceKeyId),
              std::vector<std::string>{});
    EXPECT_EQ(AttestationObject::kind(*vouched),
              "hardware key (TPM), vouched for by /CN=Quillmeter TPM activation/"
              "OU=usage.example.org");
    EXPECT_TRUE(authority->vouches(*vouched));
    EXPECT_FALSE(authority->vouches(attestation));
    EXPECT_EQ(answer["kind"], "hardware key (TPM)");

    // The endorsement certificate is kept nowhere, not even in the database file.
    const std::string database = dir.read("server.db");
    EXPECT_EQ(database.find(endorsement.substr(endorsement.size() - 64)), std::string::npos);
}

TEST_F(ActivationTest, ChallengeRefusesWhatDoesNotShowAKeyInATrustedTPM) {
    // The genuine endorsement certificate, signed again by a maker nobody trusts.
    test::TestCA stranger("Untrusted TPM Maker");
    const auto* p = reinterpret_cast<const unsigned char*>(endorsement.data());
    X509Ptr forged(d2i_X509(nullptr, &p, static_cast<long>(endorsement.size())));
    ASSERT_TRUE(forged);
    const auto* q = reinterpret_cast<const unsigned char*>(stranger.certificateDER().data());
    X509Ptr strangerCert(
        d2i_X509(nullptr, &q, static_cast<long>(stranger.certificateDER().size())));
    X509_set_issuer_name(forged.get(), X509_get_subject_name(strangerCert.get()));
    ASSERT_GT(X509_sign(forged.get(), stranger.key(), EVP_sha256()), 0);
    std::string forgedDER(static_cast<std::size_t>(i2d_X509(forged.get(), nullptr)), '\0');
    auto* out = reinterpret_cast<unsigned char*>(forgedDER.data());
    i2d_X509(forged.get(), &out);

    // The device key's own public area: made in the TPM, but it signs anything.
    auto decoded = CBOR::decode(attestation);
    const std::string deviceArea = *(*(*decoded)["attStmt"])["pubArea"]->bytes();

    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"EK certificate from an untrusted root",
         [&](nlohmann::json& b) { b["ek_certificate"] = Crypto::base64(forgedDER); }, 403,
         "does not chain to a TPM maker this server trusts"},
        {"attestation key that is not restricted",
         [&](nlohmann::json& b) { b["ak_public"] = Crypto::base64(deviceArea); }, 422,
         "the attestation key is unfit: the key signs anything it is given (restricted is clear)"},
        {"attestation not certified by that attestation key",
         [&](nlohmann::json& b) {
             std::string area = akArea;
             area[area.size() - 1] ^= 1;  // another point
             b["ak_public"] = Crypto::base64(area);
         },
         422, ""},
        {"gist of another login", [](nlohmann::json& b) { b["login"] = "someone-else"; }, 403,
         "does not belong to someone-else"},
        {"not base64", [](nlohmann::json& b) { b["ek_certificate"] = "***"; }, 400,
         "\"ek_certificate\" is not base64"},
        {"no login", [](nlohmann::json& b) { b.erase("login"); }, 400, "\"login\" is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json body = challengeBody();
        c.change(body);
        auto [status, answer] = call("/api/attest/challenge", body);
        EXPECT_EQ(status, c.status) << answer.dump();
        EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << answer.dump();
    }
    EXPECT_EQ(post(std::string(70 * 1024, ' '), false, "/api/attest/challenge").status, 413);

    // A server without --tpm-roots vouches for none.
    app = makeApp(config);
    auto [status, answer] = call("/api/attest/challenge", challengeBody());
    EXPECT_EQ(status, 501);
    EXPECT_EQ(answer["error"], "this server vouches for no TPM");
}

TEST_F(ActivationTest, AWrongSecretIsRefusedAndUsesUpItsChallenge) {
    auto [status, challenge] = call("/api/attest/challenge", challengeBody());
    ASSERT_EQ(status, 200) << challenge.dump();
    nlohmann::json guess = {{"login", "octocat"},
                            {"gist_id", gistId},
                            {"challenge", challenge["challenge"]},
                            {"secret", Crypto::base64(std::string(32, 'x'))}};
    auto [wrong, refusal] = call("/api/attest/activate", guess);
    EXPECT_EQ(wrong, 403) << refusal.dump();
    // The right secret comes too late: each challenge is answered once.
    auto secret = device->activateCredential(
        *Crypto::fromBase64(challenge["credential_blob"].get<std::string>()),
        *Crypto::fromBase64(challenge["encrypted_secret"].get<std::string>()));
    ASSERT_TRUE(secret) << secret.error().description;
    guess["secret"] = Crypto::base64(*secret);
    EXPECT_EQ(call("/api/attest/activate", guess).first, 404);

    // A challenge expires.
    auto [again, fresh] = call("/api/attest/challenge", challengeBody());
    ASSERT_EQ(again, 200);
    now += ActivationService::kLifetime.count();
    auto released = device->activateCredential(
        *Crypto::fromBase64(fresh["credential_blob"].get<std::string>()),
        *Crypto::fromBase64(fresh["encrypted_secret"].get<std::string>()));
    ASSERT_TRUE(released);
    guess["challenge"] = fresh["challenge"];
    guess["secret"] = Crypto::base64(*released);
    EXPECT_EQ(call("/api/attest/activate", guess).first, 404);
}

TEST_F(ActivationTest, OneTPMIsVouchedForAFewTimesADay) {
    for (int i = 0; i < ActivationService::kDailyLimit; ++i) {
        EXPECT_EQ(activateOnce().first, 200) << i;
    }
    auto [status, answer] = activateOnce();
    EXPECT_EQ(status, 429) << answer.dump();
    now += 86400;
    EXPECT_EQ(activateOnce().first, 200);
}

}  // namespace
}  // namespace quillmeter
