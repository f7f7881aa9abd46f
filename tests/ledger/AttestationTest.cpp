#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "LedgerLines.h"
#include "attest/AttestationObject.h"
#include "attest/CBOR.h"
#include "attest/CBOREncoder.h"
#include "attest/SoftwareAttestation.h"
#include "platform/Crypto.h"
#include "platform/Files.h"
#include "platform/OpenSSLPointers.h"
#include "support/Program.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

class AttestationTest : public ::testing::Test {
  protected:
    test::TempDir home;
    KeyStore store{home / "keys"};
    SoftwareAttestation service{store, test::kAppId};
    std::string hash = Crypto::sha256Bytes("quillmeter-attest:key");
};

TEST_F(AttestationTest, AttestationCarriesTheKeyInASelfSignedCertificate) {
    ASSERT_TRUE(service.isSupported());
    auto keyId = service.generateKey();
    ASSERT_TRUE(keyId.ok()) << keyId.error().description;
    auto stored = store.loadKey(SoftwareAttestation::keyTag(*keyId));
    ASSERT_TRUE(stored.ok() && stored->has_value());
    std::string point = *Crypto::p256PublicPoint((*stored)->get());
    EXPECT_EQ(*keyId, Crypto::base64(Crypto::sha256Bytes(point)));

    auto object = service.attestKey(*keyId, hash);
    ASSERT_TRUE(object.ok()) << object.error().description;
    EXPECT_EQ(AttestationObject::attestedKey(*object), point);

    auto decoded = CBOR::decode(*object);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*(*decoded)["fmt"]->text(), "quillmeter-software");
    const std::string& authData = *(*decoded)["authData"]->bytes();
    EXPECT_EQ(authData.substr(0, 32), Crypto::sha256Bytes(test::kAppId));
    const std::string& der = *(*(*decoded)["attStmt"])["x5c"]->array()->front().bytes();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), 2);
    EXPECT_EQ(X509_verify(cert.get(), (*stored)->get()), 1);  // self-signed by the key
    // The nonce extension binds authData and the client data hash.
    ASN1_OBJECT* oid = OBJ_txt2obj(SoftwareAttestation::kNonceOID, 1);
    int index = X509_get_ext_by_OBJ(cert.get(), oid, -1);
    ASN1_OBJECT_free(oid);
    ASSERT_GE(index, 0);
    ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert.get(), index));
    std::string inner(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                      static_cast<size_t>(ASN1_STRING_length(value)));
    EXPECT_EQ(inner,
              std::string("\x30\x24\xA1\x22\x04\x20", 6) + Crypto::sha256Bytes(authData + hash));
}

// Reads a leaf certificate with Python's cryptography: argv is the DER file, the nonce
// extension's dotted identifier, and the nonce and the public point in hex. Prints what differs
// and exits non-zero unless the extension holds SEQUENCE { [1] EXPLICIT OCTET STRING nonce },
// the key is that P-256 point and the certificate is signed by it.
constexpr const char* kReadCertificate = R"(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

path, oid = sys.argv[1], sys.argv[2]
nonce, point = bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
with open(path, "rb") as f:
    cert = x509.load_der_x509_certificate(f.read())
value = cert.extensions.get_extension_for_oid(x509.ObjectIdentifier(oid)).value.value
if value != bytes([0x30, len(nonce) + 4, 0xA1, len(nonce) + 2, 0x04, len(nonce)]) + nonce:
    sys.exit("nonce extension holds " + value.hex())
key = cert.public_key()
if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
    sys.exit("not a P-256 key: " + repr(key))
found = key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
if found != point:
    sys.exit("public point is " + found.hex())
key.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
print("ok")
)";

// The certificate must load in Debian's python3-cryptography, which refuses object identifiers
// with an arc wider than 31 bits. Debian's interpreter is named by its path: another python3
// earlier on PATH may bring a cryptography of its own. scripts/install-deps installs both, so
// a missing one fails the test.
TEST_F(AttestationTest, CertificateReadsInDebiansPythonCryptography) {
    auto keyId = service.generateKey();
    ASSERT_TRUE(keyId.ok()) << keyId.error().description;
    auto stored = store.loadKey(SoftwareAttestation::keyTag(*keyId));
    ASSERT_TRUE(stored.ok() && stored->has_value());
    auto object = service.attestKey(*keyId, hash);
    ASSERT_TRUE(object.ok()) << object.error().description;
    auto decoded = CBOR::decode(*object);
    ASSERT_TRUE(decoded);
    const std::string& authData = *(*decoded)["authData"]->bytes();
    const auto leaf =
        home.write("leaf.der", *(*(*decoded)["attStmt"])["x5c"]->array()->front().bytes());

    std::string output;
    auto status = test::run(
        {"/usr/bin/python3", "-c", kReadCertificate, leaf.string(), SoftwareAttestation::kNonceOID,
         Crypto::hex(Crypto::sha256Bytes(authData + hash)),
         Crypto::hex(*Crypto::p256PublicPoint((*stored)->get()))},
        output);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ok\n");
}

TEST_F(AttestationTest, AssertionCountersGrowAndSurviveARestart) {
    auto keyId = service.generateKey();
    ASSERT_TRUE(keyId.ok());
    auto publicKey =
        Crypto::p256FromPoint(*AttestationObject::attestedKey(*service.attestKey(*keyId, hash)));
    ASSERT_TRUE(publicKey);

    auto counterOf = [&](const std::string& assertion, const std::string& clientDataHash) {
        auto decoded = CBOR::decode(assertion);
        const std::string& authData = *(*decoded)["authenticatorData"]->bytes();
        const std::string& sig = *(*decoded)["signature"]->bytes();
        EXPECT_EQ(authData.size(), 37u);
        EXPECT_EQ(authData.substr(0, 32), Crypto::sha256Bytes(test::kAppId));
        EXPECT_TRUE(Crypto::verifySHA256(publicKey->get(),
                                         Crypto::sha256Bytes(authData + clientDataHash), sig));
        std::uint32_t n = 0;
        for (int i = 33; i < 37; ++i) n = (n << 8) | static_cast<std::uint8_t>(authData[i]);
        return n;
    };
    for (std::uint32_t expected = 1; expected <= 3; ++expected) {
        std::string h = Crypto::sha256Bytes("record " + std::to_string(expected));
        auto assertion = service.generateAssertion(*keyId, h);
        ASSERT_TRUE(assertion.ok()) << assertion.error().description;
        EXPECT_EQ(counterOf(*assertion, h), expected);
    }

    SoftwareAttestation restarted(store, test::kAppId);
    auto next = restarted.generateAssertion(*keyId, hash);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(counterOf(*next, hash), 4u);
}

// Raising moves the counter up only, durably: the next assertion, even from a restarted
// service, comes after the raised value.
TEST_F(AttestationTest, RaisingTheCounterNeverLowersIt) {
    auto keyId = service.generateKey();
    ASSERT_TRUE(keyId.ok());
    auto counterOf = [](const std::string& assertion) {
        auto decoded = CBOR::decode(assertion);
        const std::string& authData = *(*decoded)["authenticatorData"]->bytes();
        std::uint32_t n = 0;
        for (int i = 33; i < 37; ++i) n = (n << 8) | static_cast<std::uint8_t>(authData[i]);
        return n;
    };
    struct Step {
        std::uint32_t raiseTo;
        bool raised;
        std::uint32_t next;  // the counter of the assertion that follows
    };
    const Step steps[] = {
        {0, false, 1}, {1, false, 2}, {6, true, 7}, {7, false, 8}, {3, false, 9}, {10, true, 11},
    };
    for (const Step& step : steps) {
        SoftwareAttestation restarted(store, test::kAppId);
        auto raised = restarted.raiseCounter(*keyId, step.raiseTo);
        ASSERT_TRUE(raised.ok()) << raised.error().description;
        EXPECT_EQ(*raised, step.raised) << step.raiseTo;
        SoftwareAttestation later(store, test::kAppId);
        EXPECT_EQ(counterOf(*later.generateAssertion(*keyId, hash)), step.next) << step.raiseTo;
    }
    EXPECT_FALSE(service.raiseCounter("no-such-key", 5).ok());
}

TEST_F(AttestationTest, RefusesWhatItCannotServe) {
    auto keyId = service.generateKey();
    ASSERT_TRUE(keyId.ok());
    EXPECT_FALSE(service.generateAssertion("no-such-key", hash).ok());
    EXPECT_FALSE(service.attestKey("no-such-key", hash).ok());
    EXPECT_FALSE(service.generateAssertion(*keyId, "short").ok());

    // A counter file that cannot be read stops assertions rather than risk reusing a value.
    ASSERT_TRUE(service.generateAssertion(*keyId, hash).ok());
    auto counterFile = store.itemPath(SoftwareAttestation::counterTag(*keyId));
    std::string counterBytes = *Files::read(counterFile);
    ASSERT_EQ(counterBytes.size(), 16u);
    for (const std::string& bad : {std::string("12x"), std::string(16, '\0'), std::string()}) {
        ASSERT_TRUE(Files::replace(counterFile, bad).ok());
        SoftwareAttestation restarted(store, test::kAppId);
        EXPECT_FALSE(restarted.generateAssertion(*keyId, hash).ok()) << bad.size();
    }
    // One spoilt slot (a torn write of a value never issued): the other slot still counts.
    std::string torn = counterBytes;
    torn[0] ^= 0x55;  // slot 0 is unused after the first assertion (counter 1 is in slot 1)
    ASSERT_TRUE(Files::replace(counterFile, torn).ok());
    SoftwareAttestation afterTear(store, test::kAppId);
    auto next = afterTear.generateAssertion(*keyId, hash);
    ASSERT_TRUE(next.ok());
    auto decoded = CBOR::decode(*next);
    ASSERT_TRUE(decoded);
    const std::string& authData = *(*decoded)["authenticatorData"]->bytes();
    EXPECT_EQ(authData.substr(33), std::string("\0\0\0\2", 4));

    // A key store below a regular file cannot be created.
    home.write("file", "x");
    SoftwareAttestation nowhere(KeyStore(home / "file" / "keys"), test::kAppId);
    EXPECT_FALSE(nowhere.isSupported());
    EXPECT_FALSE(nowhere.generateKey().ok());
}

TEST(AttestationObjectTest, GivesNoKeyForObjectsWithoutACertificate) {
    auto object = [](auto fill) {
        CBOREncoder e;
        fill(e);
        return std::move(e).data();
    };
    const std::string refused[] = {
        "",
        "\xff",
        object([](CBOREncoder& e) { e.map(1).text("fmt").text("x"); }),
        object([](CBOREncoder& e) { e.map(1).text("attStmt").uint(1); }),
        object([](CBOREncoder& e) { e.map(1).text("attStmt").map(1).text("x5c").array(0); }),
        object([](CBOREncoder& e) {
            e.map(1).text("attStmt").map(1).text("x5c").array(1).text("MIIB");
        }),
        object([](CBOREncoder& e) { e.map(1).text("attStmt").map(1).text("x5c").bytes("cert"); }),
        object([](CBOREncoder& e) {
            e.map(1).text("attStmt").map(1).text("x5c").array(1).bytes("\x30\x03\x02\x01\x01");
        }),
    };
    for (const std::string& o : refused) EXPECT_FALSE(AttestationObject::attestedKey(o));
}

}  // namespace
}  // namespace quillmeter
