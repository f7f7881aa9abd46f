#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "attest/AssertionVerifier.h"
#include "attest/AttestationKeyCertificate.h"
#include "attest/AttestationObject.h"
#include "attest/CBOR.h"
#include "attest/CBOREncoder.h"
#include "attest/TPMAttestationFormat.h"
#include "attest/TPMCertifyInfo.h"
#include "attest/TPMCredential.h"
#include "attest/TPMPublicArea.h"
#include "attest/tpm/TPMAttestation.h"
#include "platform/Crypto.h"
#include "support/Sandbox.h"
#include "support/SandboxedTests.h"
#include "support/SoftwareTPM.h"
#include "support/TempDir.h"
#include "support/TestCA.h"

namespace quillmeter {
namespace {

constexpr const char* kAppId = "TEAM.example.quillmeter";
constexpr const char* kTag = "quillmeter-attest:";

// One swtpm per test, started in the test's sandbox, and a service on it.
class TPMAttestationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::Sandbox::problem().empty()) GTEST_SKIP() << test::Sandbox::problem();
        if (auto missing = test::SoftwareTPM::missing(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        TPMAttestation::quietLibrary();
        std::string reason;
        ASSERT_TRUE(tpm.start(&reason)) << reason;
    }

    std::unique_ptr<TPMAttestation> service() {
        return std::make_unique<TPMAttestation>(KeyStore(dir / "keys"), kAppId, tpm.tcti());
    }

    // Runs `command` on the TPM through a connection of its own.
    void withTPM(const std::function<TSS2_RC(ESYS_CONTEXT*)>& command) {
        TSS2_TCTI_CONTEXT* tcti = nullptr;
        ESYS_CONTEXT* esys = nullptr;
        ASSERT_EQ(Tss2_TctiLdr_Initialize(tpm.tcti().c_str(), &tcti), TSS2_RC_SUCCESS);
        ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
        EXPECT_EQ(command(esys), TSS2_RC_SUCCESS);
        Esys_Finalize(&esys);
        Tss2_TctiLdr_Finalize(&tcti);
    }

    // The counter and validity of an assertion, checked with OpenSSL against the attested key.
    static AssertionVerifier::Checked check(const std::string& point, const std::string& record,
                                            const std::string& assertion) {
        auto key = Crypto::p256FromPoint(point);
        if (!key) return {AssertionVerifier::Failure::noKey};
        return AssertionVerifier(key->get(), kAppId).check(record, Crypto::base64(assertion));
    }

    static std::string clientDataHash(const std::string& keyId) {
        return Crypto::sha256Bytes(kTag + keyId);
    }

    test::TempDir dir;
    test::SoftwareTPM tpm{dir.path()};
};

TEST_F(TPMAttestationTest, KeySurvivesARebootAndSignsWithAGrowingCounter) {
    auto first = service();
    ASSERT_TRUE(first->isSupported());
    auto keyId = first->generateKey();
    ASSERT_TRUE(keyId.ok()) << keyId.error().description;
    auto object = first->attestKey(*keyId, clientDataHash(*keyId));
    ASSERT_TRUE(object.ok()) << object.error().description;
    auto point = AttestationObject::attestedKey(*object);
    ASSERT_TRUE(point);
    EXPECT_EQ(*keyId, Crypto::base64(Crypto::sha256Bytes(*point)));
    // The key store holds what only this TPM can load, never a private key in the clear.
    EXPECT_FALSE(std::filesystem::exists(dir / "keys" / "quillmeter.attest-key"));

    std::uint32_t last = 0;
    auto signAndCheck = [&](TPMAttestation& s, const std::string& record) {
        auto assertion = s.generateAssertion(*keyId, Crypto::sha256Bytes(record));
        ASSERT_TRUE(assertion.ok()) << assertion.error().description;
        auto checked = check(*point, record, *assertion);
        ASSERT_TRUE(checked.valid()) << AssertionVerifier::describe(checked.failure);
        EXPECT_GT(checked.counter, last);
        last = checked.counter;
    };
    for (int i = 0; i < 5; ++i) signAndCheck(*first, "record " + std::to_string(i));
    first.reset();

    tpm.stop();  // a reboot: the TPM comes back with nothing loaded
    std::string reason;
    ASSERT_TRUE(tpm.start(&reason)) << reason;
    auto second = service();
    signAndCheck(*second, "after the reboot");
    // A signature of another record does not pass for this one.
    auto assertion = second->generateAssertion(*keyId, Crypto::sha256Bytes("one"));
    ASSERT_TRUE(assertion.ok());
    EXPECT_EQ(check(*point, "another", *assertion).failure,
              AssertionVerifier::Failure::badSignature);
}

TEST_F(TPMAttestationTest, ManyLoadAndSignCyclesLeakNoHandle) {
    // swtpm has no resource manager: three objects left loaded make the next load fail.
    std::string keyId;
    for (int i = 0; i < 12; ++i) {
        auto s = service();
        if (keyId.empty()) {
            auto made = s->generateKey();
            ASSERT_TRUE(made.ok()) << made.error().description;
            keyId = *made;
        }
        auto object = s->attestKey(keyId, clientDataHash(keyId));
        ASSERT_TRUE(object.ok()) << "cycle " << i << ": " << object.error().description;
        auto assertion = s->generateAssertion(keyId, Crypto::sha256Bytes("r"));
        ASSERT_TRUE(assertion.ok()) << "cycle " << i << ": " << assertion.error().description;
    }
}

TEST_F(TPMAttestationTest, FailuresSayWhatHappened) {
    struct Case {
        const char* name;
        // Does what goes wrong and gives the error text the user sees.
        std::function<std::string()> run;
        const char* expected;
    };
    auto keyThenClear = [&]() -> std::string {
        auto s = service();
        auto keyId = s->generateKey();
        if (!keyId) return "no key: " + keyId.error().description;
        s.reset();
        withTPM([](ESYS_CONTEXT* esys) {
            return Esys_Clear(esys, ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                              ESYS_TR_NONE);
        });
        auto assertion = service()->generateAssertion(*keyId, Crypto::sha256Bytes("r"));
        if (assertion) return "signed after a clear";
        // The device needs a new identity, which the cleared TPM gives.
        auto again = service();
        auto fresh = again->generateKey();
        if (!fresh || *fresh == *keyId) return "no new key after a clear";
        if (!again->generateAssertion(*fresh, Crypto::sha256Bytes("r"))) return "new key fails";
        return assertion.error().description;
    };
    auto noAccess = [&]() -> std::string {
        // A device node the user may not open. As root, the check runs as nobody.
        auto node = dir.write("tpmrm0", "");
        ::chmod(node.c_str(), 0600);
        ::chmod(dir.path().c_str(), 0711);
        if (::geteuid() != 0) {
            ::chmod(node.c_str(), 0);
            return TPMAttestation::unusable("device:" + node.string()).value_or("usable");
        }
        int fds[2];
        if (::pipe(fds) != 0) return "no pipe";
        pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            std::string why = "could not drop to nobody";
            if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
                why = TPMAttestation::unusable("device:" + node.string()).value_or("usable");
            }
            (void)!::write(fds[1], why.data(), why.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string why;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
            why.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        return why;
    };
    const Case cases[] = {
        {"TPM2_Clear: the key is gone", keyThenClear, "the TPM was cleared"},
        {"no TPM",
         [&] {
             return TPMAttestation::unusable("device:" + (dir / "missing").string())
                 .value_or("usable");
         },
         "no TPM ("},
        {"no access", noAccess, "add yourself to the group tss"},
        {"the TPM stopped",
         [&]() -> std::string {
             tpm.kill();
             return TPMAttestation::unusable(tpm.tcti()).value_or("usable");
         },
         "TPM: cannot reach swtpm:path="},
    };
    for (const Case& c : cases) {
        std::string text = c.run();
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
    }
    // The running TPM is usable.
    std::string reason;
    ASSERT_TRUE(tpm.start(&reason)) << reason;
    EXPECT_EQ(TPMAttestation::unusable(tpm.tcti()), std::nullopt);
}

TEST_F(TPMAttestationTest, CounterNeverRepeatsAfterAPowerCut) {
    std::string keyId;
    std::set<std::uint32_t> seen;
    std::uint32_t last = 0;
    for (int boot = 0; boot < 3; ++boot) {
        auto s = service();
        if (keyId.empty()) keyId = *s->generateKey();
        auto object = s->attestKey(keyId, clientDataHash(keyId));
        ASSERT_TRUE(object.ok()) << object.error().description;
        auto point = *AttestationObject::attestedKey(*object);
        for (int i = 0; i < 30; ++i) {
            auto assertion = s->generateAssertion(keyId, Crypto::sha256Bytes("r"));
            ASSERT_TRUE(assertion.ok()) << assertion.error().description;
            auto checked = check(point, "r", *assertion);
            ASSERT_TRUE(checked.valid());
            EXPECT_GT(checked.counter, last) << "boot " << boot;
            EXPECT_TRUE(seen.insert(checked.counter).second) << checked.counter;
            last = checked.counter;
        }
        s.reset();
        tpm.kill();  // kill -9: the orderly counter's latest values were never saved
        std::string reason;
        ASSERT_TRUE(tpm.start(&reason)) << reason;
    }
    // Raising to a value already passed changes nothing; a small step ahead is taken.
    auto s = service();
    auto current = s->generateAssertion(keyId, Crypto::sha256Bytes("r"));
    ASSERT_TRUE(current.ok());
    last = check(*AttestationObject::attestedKey(*s->attestKey(keyId, clientDataHash(keyId))), "r",
                 *current)
               .counter;
    auto unchanged = s->raiseCounter(keyId, 1);
    ASSERT_TRUE(unchanged.ok()) << unchanged.error().description;
    EXPECT_FALSE(*unchanged);
    auto raised = s->raiseCounter(keyId, last + 40);
    ASSERT_TRUE(raised.ok()) << raised.error().description;
    EXPECT_TRUE(*raised);
    auto assertion = s->generateAssertion(keyId, Crypto::sha256Bytes("r"));
    ASSERT_TRUE(assertion.ok());
    auto decoded = CBOR::decode(*assertion);
    const std::string& authData = *(*decoded)["authenticatorData"]->bytes();
    std::uint32_t counter = 0;
    for (int i = 33; i < 37; ++i) counter = (counter << 8) | static_cast<std::uint8_t>(authData[i]);
    EXPECT_GT(counter, last + 40);
    // A gap no counter of this key could have left is refused.
    EXPECT_FALSE(s->raiseCounter(keyId, last + 100000).ok());
}

// The TPM certifies a key the test made with `attributes` (in the TPM, or loaded from outside
// as an imported software key is), with an attestation key like the service's, over this
// attestation's nonce: the object is genuine in every way but the key's own attributes.
std::string certifiedObject(ESYS_CONTEXT* esys, TPMA_OBJECT attributes, bool external,
                            std::string* keyId) {
    TPM2B_PUBLIC tmpl{};
    tmpl.publicArea.type = TPM2_ALG_ECC;
    tmpl.publicArea.nameAlg = TPM2_ALG_SHA256;
    tmpl.publicArea.objectAttributes = attributes;
    auto& ecc = tmpl.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    if (attributes & TPMA_OBJECT_RESTRICTED) {
        ecc.scheme.scheme = TPM2_ALG_ECDSA;
        ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    }
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR key = ESYS_TR_NONE;
    if (external) {
        // A P-256 key made in software and handed to the TPM whole.
        auto software = Crypto::generateP256();
        std::string point = *Crypto::p256PublicPoint(software->get());
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(software->get(), "priv", &d);
        TPM2B_SENSITIVE priv{};
        priv.sensitiveArea.sensitiveType = TPM2_ALG_ECC;
        priv.sensitiveArea.sensitive.ecc.size = 32;
        BN_bn2binpad(d, priv.sensitiveArea.sensitive.ecc.buffer, 32);
        BN_clear_free(d);
        tmpl.publicArea.unique.ecc.x.size = 32;
        std::memcpy(tmpl.publicArea.unique.ecc.x.buffer, point.data() + 1, 32);
        tmpl.publicArea.unique.ecc.y.size = 32;
        std::memcpy(tmpl.publicArea.unique.ecc.y.buffer, point.data() + 33, 32);
        if (Esys_LoadExternal(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &tmpl,
                              ESYS_TR_RH_NULL, &key) != TSS2_RC_SUCCESS) {
            return "LoadExternal failed";
        }
    } else if (Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                  ESYS_TR_NONE, &sensitive, &tmpl, &outside, &pcrs, &key, nullptr,
                                  nullptr, nullptr, nullptr) != TSS2_RC_SUCCESS) {
        return "CreatePrimary failed";
    }
    TPM2B_PUBLIC* area = nullptr;
    Esys_ReadPublic(esys, key, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &area, nullptr, nullptr);
    std::uint8_t buffer[sizeof(TPMT_PUBLIC)];
    size_t size = 0;
    Tss2_MU_TPMT_PUBLIC_Marshal(&area->publicArea, buffer, sizeof buffer, &size);
    std::string pubArea(reinterpret_cast<const char*>(buffer), size);
    std::string point =
        "\x04" +
        std::string(reinterpret_cast<const char*>(area->publicArea.unique.ecc.x.buffer), 32) +
        std::string(reinterpret_cast<const char*>(area->publicArea.unique.ecc.y.buffer), 32);
    Esys_Free(area);
    *keyId = Crypto::base64(Crypto::sha256Bytes(point));
    std::string authData = TPMAttestationFormat::authenticatorData(kAppId, point);

    TPM2B_PUBLIC akTemplate{};
    akTemplate.publicArea.type = TPM2_ALG_ECC;
    akTemplate.publicArea.nameAlg = TPM2_ALG_SHA256;
    akTemplate.publicArea.objectAttributes =
        TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
        TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_SIGN_ENCRYPT;
    auto& akEcc = akTemplate.publicArea.parameters.eccDetail;
    akEcc.symmetric.algorithm = TPM2_ALG_NULL;
    akEcc.scheme.scheme = TPM2_ALG_ECDSA;
    akEcc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    akEcc.curveID = TPM2_ECC_NIST_P256;
    akEcc.kdf.scheme = TPM2_ALG_NULL;
    ESYS_TR ak = ESYS_TR_NONE;
    Esys_CreatePrimary(esys, ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                       &sensitive, &akTemplate, &outside, &pcrs, &ak, nullptr, nullptr, nullptr,
                       nullptr);
    TPM2B_DATA qualifying{};
    std::string nonce = Crypto::sha256Bytes(authData + Crypto::sha256Bytes(kTag + *keyId));
    qualifying.size = 32;
    std::memcpy(qualifying.buffer, nonce.data(), 32);
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_NULL;
    TPM2B_ATTEST* certifyInfo = nullptr;
    TPMT_SIGNATURE* signature = nullptr;
    TSS2_RC rc = Esys_Certify(esys, key, ak, ESYS_TR_PASSWORD, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                              &qualifying, &scheme, &certifyInfo, &signature);
    Esys_FlushContext(esys, ak);
    Esys_FlushContext(esys, key);
    if (rc != TSS2_RC_SUCCESS) return std::string("Certify failed: ") + Tss2_RC_Decode(rc);
    std::string certInfo(reinterpret_cast<const char*>(certifyInfo->attestationData),
                         certifyInfo->size);
    Esys_Free(certifyInfo);
    Esys_Free(signature);
    return TPMAttestationFormat::attestationObject(authData, pubArea, certInfo, "sig");
}

// A copy of `object` with one member of "attStmt" (or the top level) replaced.
std::string withMember(const std::string& object, const std::string& name,
                       const std::function<void(CBOREncoder&)>& value) {
    auto decoded = *CBOR::decode(object);
    const CBOR::Map& statement = *decoded["attStmt"]->map();
    auto bytesOf = [&](const char* member) -> std::string {
        auto found = statement.find(member);
        return found != statement.end() && found->second.bytes() ? *found->second.bytes() : "";
    };
    CBOREncoder cbor;
    cbor.map(3);
    cbor.text("fmt");
    if (name == "fmt")
        value(cbor);
    else
        cbor.text("tpm");
    cbor.text("attStmt").map(5);
    cbor.text("alg");
    if (name == "alg")
        value(cbor);
    else
        cbor.integer(-7);
    cbor.text("sig").bytes(bytesOf("sig"));
    cbor.text("ver");
    if (name == "ver")
        value(cbor);
    else
        cbor.text("2.0");
    cbor.text("pubArea");
    if (name == "pubArea")
        value(cbor);
    else
        cbor.bytes(bytesOf("pubArea"));
    cbor.text("certInfo");
    if (name == "certInfo")
        value(cbor);
    else
        cbor.bytes(bytesOf("certInfo"));
    cbor.text("authData");
    if (name == "authData")
        value(cbor);
    else
        cbor.bytes(*decoded["authData"]->bytes());
    return std::move(cbor).data();
}

TEST_F(TPMAttestationTest, AttestationWalkFindsEveryAlteration) {
    auto s = service();
    auto keyId = *s->generateKey();
    auto genuine = s->attestKey(keyId, clientDataHash(keyId));
    ASSERT_TRUE(genuine.ok()) << genuine.error().description;
    EXPECT_EQ(AttestationObject::problems(*genuine, kAppId, kTag, keyId),
              std::vector<std::string>{});
    EXPECT_EQ(AttestationObject::kind(*genuine), "hardware key (TPM), not yet vouched for");

    auto decoded = *CBOR::decode(*genuine);
    const std::string pubArea = *(*decoded["attStmt"])["pubArea"]->bytes();
    const std::string certInfo = *(*decoded["attStmt"])["certInfo"]->bytes();
    const std::string authData = *decoded["authData"]->bytes();
    auto flipped = [](std::string bytes, size_t at, int mask = 1) {
        bytes[at] = static_cast<char>(bytes[at] ^ mask);
        return bytes;
    };
    // certInfo: magic, type, the signer's name (2 + 34 bytes), then extraData behind its size.
    const size_t extraData = 4 + 2 + 2 + 34 + 2;
    struct Case {
        const char* name;
        std::string object;
        std::string id;
        const char* expected;
    };
    std::vector<Case> cases = {
        {"version", withMember(*genuine, "ver", [](CBOREncoder& e) { e.text("1.0"); }), keyId,
         "not of version 2.0"},
        {"algorithm", withMember(*genuine, "alg", [](CBOREncoder& e) { e.integer(-257); }), keyId,
         "not ECDSA with SHA-256"},
        {"public area cut short",
         withMember(*genuine, "pubArea",
                    [&](CBOREncoder& e) { e.bytes(pubArea.substr(0, pubArea.size() - 1)); }),
         keyId, "no ECC P-256 public area"},
        {"fixedTPM cleared in the public area",
         withMember(*genuine, "pubArea",
                    [&](CBOREncoder& e) { e.bytes(flipped(pubArea, 7, 0x02)); }),
         keyId, "fixedTPM is clear"},
        {"another key identifier", *genuine, Crypto::base64(std::string(32, 'k')),
         "key identifier is not the SHA-256"},
        {"another app",
         withMember(*genuine, "authData", [&](CBOREncoder& e) { e.bytes(flipped(authData, 0)); }),
         keyId, "another app identifier"},
        {"authData naming another key",
         withMember(*genuine, "authData",
                    [&](CBOREncoder& e) { e.bytes(flipped(authData, authData.size() - 1)); }),
         keyId, "does not name the attested key"},
        {"certInfo's magic",
         withMember(*genuine, "certInfo", [&](CBOREncoder& e) { e.bytes(flipped(certInfo, 0)); }),
         keyId, "not a certification made by a TPM"},
        {"certInfo cut short",
         withMember(*genuine, "certInfo",
                    [&](CBOREncoder& e) { e.bytes(certInfo.substr(0, certInfo.size() - 1)); }),
         keyId, "not a certification made by a TPM"},
        {"certInfo over another nonce",
         withMember(*genuine, "certInfo",
                    [&](CBOREncoder& e) { e.bytes(flipped(certInfo, extraData + 5)); }),
         keyId, "not over this attestation's nonce"},
        {"certInfo naming another key",
         withMember(*genuine, "certInfo",
                    [&](CBOREncoder& e) { e.bytes(flipped(certInfo, certInfo.size() - 40)); }),
         keyId, "names another key"},
    };
    // Keys the TPM really certified, whose attributes alone give them away.
    struct Made {
        const char* name;
        TPMA_OBJECT attributes;
        bool external;
        const char* expected;
    };
    const TPMA_OBJECT device = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                               TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                               TPMA_OBJECT_NODA | TPMA_OBJECT_SIGN_ENCRYPT;
    const Made made[] = {
        {"a software key imported into the TPM",
         TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_SIGN_ENCRYPT, true,
         "fixedTPM is clear"},
        {"a key that also decrypts", device | TPMA_OBJECT_DECRYPT, false, "decrypt is set"},
        {"a restricted key", device | TPMA_OBJECT_RESTRICTED, false, "the key is restricted"},
    };
    s.reset();  // its parent and key stay loaded until it goes; swtpm holds three objects
    withTPM([&](ESYS_CONTEXT* esys) {
        for (const Made& m : made) {
            std::string id;
            std::string object = certifiedObject(esys, m.attributes, m.external, &id);
            cases.push_back({m.name, object, id, m.expected});
        }
        return TSS2_RC_SUCCESS;
    });
    for (const Case& c : cases) {
        auto found = AttestationObject::problems(c.object, kAppId, kTag, c.id);
        std::string all;
        for (const auto& p : found) all += p + "; ";
        EXPECT_NE(all.find(c.expected), std::string::npos) << c.name << ": " << all;
    }
    // The certified keys fail on their attributes alone.
    for (size_t i = cases.size() - std::size(made); i < cases.size(); ++i) {
        EXPECT_EQ(AttestationObject::problems(cases[i].object, kAppId, kTag, cases[i].id).size(),
                  1u)
            << cases[i].name;
    }
}

// What @simplewebauthn/server's TPM verifier says of `object`: "verified" or its reason; empty
// when node or the package (installed by scripts/install-deps) is not there.
std::string webAuthnVerdict(const test::TempDir& dir, const std::string& object,
                            const std::string& clientDataHash, const std::string& rootPEM) {
    const std::filesystem::path interop =
        std::filesystem::path(QUILLMETER_SOURCE_DIR) / "tests/attest/interop";
    if (::access("/usr/bin/node", X_OK) != 0 ||
        !std::filesystem::exists(interop / "node_modules/@simplewebauthn/server")) {
        return {};
    }
    auto root = dir.write("root.pem", rootPEM);
    std::string command = "/usr/bin/node '" + (interop / "verify-tpm.mjs").string() + "' '" +
                          Crypto::base64(object) + "' " + Crypto::hex(clientDataHash) + " '" +
                          root.string() + "' > '" + (dir / "verdict").string() + "' 2>&1";
    // node's exit status is in the verdict it writes; only a shell that did not start is seen here.
    if (std::system(command.c_str()) == -1) return "could not start a shell";
    std::string verdict = dir.read("verdict");
    while (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
    return verdict;
}

TEST_F(TPMAttestationTest, VouchedAttestationNamesItsIssuerAndPassesAWebAuthnVerifier) {
    auto s = service();
    auto keyId = *s->generateKey();
    auto object = s->attestKey(keyId, clientDataHash(keyId));
    ASSERT_TRUE(object.ok()) << object.error().description;
    auto ak = s->attestationKey();
    ASSERT_TRUE(ak.ok()) << ak.error().description;
    EXPECT_EQ(ak->tpm.manufacturer, "id:49424D00");  // swtpm reports itself as IBM's
    s.reset();

    // The party that checked the TPM issues the attestation key's certificate.
    test::TestCA root("Quillmeter Test Activation Root");
    auto certificate =
        AttestationKeyCertificate::issue(ak->point, ak->tpm, root.key(), root.certificateDER(), 30);
    ASSERT_TRUE(certificate.ok()) << certificate.error().description;
    auto vouched = TPMAttestationFormat::vouched(*object, {*certificate});
    ASSERT_TRUE(vouched);
    EXPECT_EQ(AttestationObject::problems(*vouched, kAppId, kTag, keyId),
              std::vector<std::string>{});
    EXPECT_EQ(AttestationObject::kind(*vouched),
              "hardware key (TPM), vouched for by /CN=Quillmeter Test Activation Root");
    EXPECT_EQ(AttestationObject::attestedKey(*vouched), AttestationObject::attestedKey(*object));

    // A certificate of another key: the TPM's signature does not verify under it.
    auto other = Crypto::generateP256();
    auto otherCertificate = AttestationKeyCertificate::issue(
        *Crypto::p256PublicPoint(other->get()), ak->tpm, root.key(), root.certificateDER(), 30);
    auto wrong = TPMAttestationFormat::vouched(*object, {*otherCertificate});
    auto problems = AttestationObject::problems(*wrong, kAppId, kTag, keyId);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "the TPM's signature over certInfo does not verify");
    // Nor does a certificate for anything but an attestation key pass.
    EXPECT_EQ(
        AttestationObject::problems(
            *TPMAttestationFormat::vouched(*object, {root.certificateDER()}), kAppId, kTag, keyId),
        std::vector<std::string>{"the TPM attestation's certificate is not an attestation key's"});

    // A third-party WebAuthn verifier accepts the genuine object and refuses a tampered one.
    const std::string hash = clientDataHash(keyId);
    std::string verdict = webAuthnVerdict(dir, *vouched, hash, root.certificatePEM());
    if (verdict.empty()) {
        GTEST_SKIP() << "node or @simplewebauthn/server is missing (scripts/install-deps)";
    }
    EXPECT_EQ(verdict, "verified");
    EXPECT_NE(webAuthnVerdict(dir, *vouched, Crypto::sha256Bytes("another"), root.certificatePEM()),
              "verified");
    EXPECT_NE(webAuthnVerdict(dir, *wrong, hash, root.certificatePEM()), "verified");
}

TEST(TPMCounterTest, ValuesOutsideThirtyTwoBitsAreRefusedNotWrapped) {
    struct Case {
        std::uint64_t value;
        bool accepted;
    };
    const Case cases[] = {{0, false},
                          {1, true},
                          {0xFFFFFFFFull, true},
                          {0x100000000ull, false},
                          {0x100000001ull, false},
                          {~std::uint64_t{0}, false}};
    for (const Case& c : cases) {
        auto counter = TPMAttestation::assertionCounter(c.value);
        EXPECT_EQ(counter.ok(), c.accepted) << c.value;
        if (counter.ok()) {
            EXPECT_EQ(*counter, c.value);
        }
    }
}

}  // namespace
}  // namespace quillmeter

namespace quillmeter {
namespace {

// The TPM releases a credential's secret only to the attestation key it names and only with
// the endorsement key it was made for; after the exchange the device key still signs (the
// objects the exchange needed were made room for, and flushed).
TEST_F(TPMAttestationTest, CredentialIsReleasedOnlyForTheKeyAndTPMItNames) {
    auto s = service();
    auto keyId = *s->generateKey();
    auto ak = s->attestationKey();
    ASSERT_TRUE(ak) << ak.error().description;
    auto ek = s->endorsementCertificate();
    ASSERT_TRUE(ek) << ek.error().description;
    const auto* p = reinterpret_cast<const unsigned char*>(ek->data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(ek->size()));
    ASSERT_NE(cert, nullptr);
    PKeyPtr endorsementKey(X509_get_pubkey(cert));
    X509_free(cert);
    ASSERT_TRUE(endorsementKey);
    PKeyPtr otherTPM(EVP_RSA_gen(2048));
    const std::string secret = Crypto::sha256Bytes("the server's secret");

    auto object = s->attestKey(keyId, clientDataHash(keyId));
    ASSERT_TRUE(object);
    const std::string deviceArea = *(*(*CBOR::decode(*object))["attStmt"])["pubArea"]->bytes();

    struct Case {
        const char* name;
        EVP_PKEY* endorsement;
        std::string area;
        bool released;
    };
    const std::vector<Case> cases = {
        {"its own attestation key and TPM", endorsementKey.get(), ak->publicArea, true},
        {"an attestation key name that does not match", endorsementKey.get(), deviceArea, false},
        {"another TPM's endorsement key", otherTPM.get(), ak->publicArea, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto credential = TPMCredential::make(c.endorsement, TPMPublicArea::name(c.area), secret);
        ASSERT_TRUE(credential) << credential.error().description;
        auto released =
            s->activateCredential(credential->credentialBlob, credential->encryptedSecret);
        EXPECT_EQ(released.ok(), c.released);
        if (c.released && released) {
            EXPECT_EQ(*released, secret);
        }
        EXPECT_TRUE(s->generateAssertion(keyId, clientDataHash(keyId)).ok());
    }
}

}  // namespace
}  // namespace quillmeter
