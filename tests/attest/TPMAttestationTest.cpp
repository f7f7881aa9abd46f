#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "attest/AssertionVerifier.h"
#include "attest/AttestationObject.h"
#include "attest/CBOR.h"
#include "attest/CBOREncoder.h"
#include "attest/TPMAttestation.h"
#include "attest/TPMCertifyInfo.h"
#include "attest/TPMPublicArea.h"
#include "platform/Crypto.h"
#include "support/Sandbox.h"
#include "support/SoftwareTPM.h"
#include "support/TempDir.h"

namespace quillmeter {
namespace {

[[maybe_unused]] const bool kSandboxed = test::Sandbox::registerForAllTests();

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
