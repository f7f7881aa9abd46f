#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/OpenSSLPointers.h"
#include "proxy/ProxyCertificate.h"

namespace quillmeter {
namespace {

using namespace std::chrono;
using namespace std::string_literals;
using PC = ProxyCertificate;

std::string hexOf(const std::string& bytes) {
    return Crypto::hex(bytes);
}

X509Ptr parse(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(ProxyCertificateTest, DEREncodings) {
    struct Case {
        const char* what;
        std::string encoded;
        std::string expectedPrefixHex;  // the whole element when `size` is 0
        std::size_t size = 0;
    };
    const std::vector<Case> cases = {
        {"empty content", PC::tlv(0x04, ""), "0400"},
        {"127 bytes: short length", PC::tlv(0x04, std::string(127, 'a')), "047f", 129},
        {"128 bytes: one length byte", PC::tlv(0x04, std::string(128, 'a')), "048180", 131},
        {"255 bytes", PC::tlv(0x04, std::string(255, 'a')), "0481ff", 258},
        {"256 bytes: two length bytes", PC::tlv(0x04, std::string(256, 'a')), "04820100", 260},
        {"65536 bytes: three length bytes", PC::tlv(0x04, std::string(65536, 'a')), "0483010000",
         65541},
        {"integer 00 00 80", PC::integer("\x00\x00\x80"s), "02020080"},
        {"integer 00 00", PC::integer("\x00\x00"s), "020100"},
        {"integer empty", PC::integer(""), "020100"},
        {"integer 7F", PC::integer("\x7F"), "02017f"},
        {"integer 00 7F", PC::integer("\x00\x7F"s), "02017f"},
        {"integer FF 01", PC::integer("\xFF\x01"), "020300ff01"},
        {"bit string", PC::bitString("\x04\x01"), "0303000401"},
        {"empty bit string", PC::bitString(""), "030100"},
        {"true", PC::boolean(true), "0101ff"},
        {"false", PC::boolean(false), "010100"},
        {"sequence", PC::sequence("\x05\x00"s), "30020500"},
        {"set", PC::set("\x05\x00"s), "31020500"},
        {"octet string", PC::octetString("ab"), "04026162"},
        {"object identifier", PC::oid(PC::commonName), "0603550403"},
    };
    for (const auto& c : cases) {
        if (c.size == 0) {
            EXPECT_EQ(hexOf(c.encoded), c.expectedPrefixHex) << c.what;
        } else {
            EXPECT_EQ(c.encoded.size(), c.size) << c.what;
            EXPECT_EQ(hexOf(c.encoded.substr(0, c.expectedPrefixHex.size() / 2)),
                      c.expectedPrefixHex)
                << c.what;
        }
    }
}

// Sets TZ for the lifetime of the object, so a formatter that used local time would show.
class ZoneOverride {
  public:
    explicit ZoneOverride(const char* zone) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneOverride() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

TEST(ProxyCertificateTest, TimesAreUTCInTheFormOfTheirYear) {
    ZoneOverride east("<+0130>-1:30");  // 90 minutes east of UTC
    struct Case {
        sys_time<milliseconds> instant;
        std::string element;  // tag byte as text, then the content
    };
    const std::vector<Case> cases = {
        {sys_days{2049y / 12 / 31} + 23h + 59min + 59s,
         "\x17"
         "491231235959Z"},
        {sys_days{2050y / 1 / 1},
         "\x18"
         "20500101000000Z"},
        {sys_days{2026y / 3 / 5} + 7h + 8min + 9s,
         "\x17"
         "260305070809Z"},
        // 00:30 on 1 January 2031 in the zone above is still 31 December in UTC.
        {sys_days{2031y / 1 / 1} + 30min - 90min,
         "\x17"
         "301231230000Z"},
        // Fractions of a second are dropped.
        {sys_days{2030y / 6 / 1} + 12h + 999ms,
         "\x17"
         "300601120000Z"},
        {sys_days{2000y / 2 / 29},
         "\x17"
         "000229000000Z"},
        {sys_days{1950y / 1 / 1},
         "\x17"
         "500101000000Z"},
        // UTCTime cannot name a year before 1950: "49" would read as 2049.
        {sys_days{1949y / 12 / 31},
         "\x18"
         "19491231000000Z"},
    };
    for (const auto& c : cases) {
        std::string encoded = PC::time(c.instant);
        ASSERT_GE(encoded.size(), 2u);
        EXPECT_EQ(encoded[0], c.element[0]) << c.element;
        EXPECT_EQ(static_cast<std::size_t>(encoded[1]), c.element.size() - 1) << c.element;
        EXPECT_EQ(encoded.substr(2), c.element.substr(1));
    }
    EXPECT_EQ(PC::time(sys_days{2049y / 1 / 1}).size(), 2u + 13);
    EXPECT_EQ(PC::time(sys_days{2050y / 1 / 1}).size(), 2u + 15);
}

TEST(ProxyCertificateTest, PEMBreaksBase64IntoLinesOf64) {
    std::string der(400, '\0');
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<char>(i * 7);
    std::string pem = PC::pem(der);

    std::vector<std::string> lines;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    std::string joined;
    for (std::size_t i = 1; i <= 9; ++i) {
        EXPECT_EQ(lines[i].size(), i < 9 ? 64u : 24u) << i;
        joined += lines[i];
    }
    EXPECT_EQ(Crypto::fromBase64(joined), der);
    EXPECT_EQ(pem.substr(pem.size() - 27), "\n-----END CERTIFICATE-----\n");

    // A multiple of 48 bytes fills its last line exactly; no empty line follows.
    EXPECT_EQ(PC::pem(std::string(48, 'x')), "-----BEGIN CERTIFICATE-----\n" +
                                                 Crypto::base64(std::string(48, 'x')) +
                                                 "\n-----END CERTIFICATE-----\n");
}

TEST(ProxyCertificateTest, BuiltCertificateParsesAsSelfSignedServerCertificateForHost) {
    auto key = Crypto::generateP256();
    ASSERT_TRUE(key.ok());
    auto point = Crypto::p256PublicPoint(key->get());
    ASSERT_TRUE(point.ok());
    const std::string serial = "\x00\x81\x02\x03"s;  // leading zero dropped, sign byte added
    const sys_seconds notBefore = sys_days{2026y / 12 / 16} + 8h;
    const sys_seconds notAfter = notBefore + PC::lifetime;

    std::string tbs = PC::tbs(*point, serial, notBefore, notAfter);
    auto signature = Crypto::signSHA256(key->get(), tbs);
    ASSERT_TRUE(signature.ok());
    std::string der = PC::certificate(tbs, *signature);
    X509Ptr x = parse(der);
    ASSERT_TRUE(x);

    // OpenSSL's own encoding of what it parsed is byte for byte ours: the DER is canonical.
    unsigned char* reencoded = nullptr;
    int length = i2d_re_X509_tbs(x.get(), &reencoded);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reencoded), static_cast<std::size_t>(length)),
              tbs);
    OPENSSL_free(reencoded);

    EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
    EXPECT_EQ(X509_verify(x.get(), key->get()), 1);
    EXPECT_EQ(X509_check_private_key(x.get(), key->get()), 1);
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);

    const ASN1_INTEGER* number = X509_get0_serialNumber(x.get());
    EXPECT_EQ(number->type, V_ASN1_INTEGER);  // positive
    EXPECT_EQ(hexOf(std::string(reinterpret_cast<const char*>(number->data),
                                static_cast<std::size_t>(number->length))),
              "810203");

    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(x.get())), 0);
    char commonName[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, commonName,
                              sizeof commonName);
    EXPECT_EQ(std::string(commonName), PC::host);

    int day = 0, sec = 0;
    ASSERT_EQ(ASN1_TIME_diff(&day, &sec, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())),
              1);
    EXPECT_EQ(day, 3650);
    EXPECT_EQ(sec, 0);
    time_t start = notBefore.time_since_epoch().count();
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x.get()), start), 0);

    EXPECT_EQ(X509_get_ext_count(x.get()), 3);
    int constraints = X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1);
    ASSERT_GE(constraints, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), constraints)), 1);
    uint32_t flags = X509_get_extension_flags(x.get());
    EXPECT_TRUE(flags & EXFLAG_BCONS);
    EXPECT_FALSE(flags & EXFLAG_CA);
    EXPECT_TRUE(flags & EXFLAG_SS);  // self-signed
    EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_EXTENSION_get_critical(
                  X509_get_ext(x.get(), X509_get_ext_by_NID(x.get(), NID_ext_key_usage, -1))),
              0);

    int critical = -1;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(x.get(), NID_subject_alt_name, &critical, nullptr));
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(critical, 0);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(name->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                          static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName))),
              PC::host);
    GENERAL_NAMES_free(names);

    EXPECT_EQ(X509_check_host(x.get(), PC::host.data(), PC::host.size(), 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(x.get(), "example.com", 0, 0, nullptr), 0);
}

}  // namespace
}  // namespace quillmeter
