#include "proxy/ProxyCertificate.h"

#include <cstdio>

#include "platform/Crypto.h"

namespace quillmeter {
namespace {

// Name (RFC 5280 section 4.1.2.4), used as both issuer and subject:
// SEQUENCE { SET { SEQUENCE { OID commonName, UTF8String host } } }.
std::string name() {
    return ProxyCertificate::sequence(ProxyCertificate::set(
        ProxyCertificate::sequence(ProxyCertificate::oid(ProxyCertificate::commonName) +
                                   ProxyCertificate::tlv(0x0C, ProxyCertificate::host))));
}

std::string signatureAlgorithm() {
    // RFC 5758 section 3.2: the parameters of ecdsa-with-SHA256 are absent.
    return ProxyCertificate::sequence(ProxyCertificate::oid(ProxyCertificate::ecdsaWithSHA256));
}

}  // namespace

std::string ProxyCertificate::tlv(std::uint8_t tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    std::size_t length = content.size();
    if (length <= 127) {
        out.push_back(static_cast<char>(length));
    } else {
        std::string bytes;
        for (; length > 0; length >>= 8)
            bytes.insert(bytes.begin(), static_cast<char>(length & 0xFF));
        out.push_back(static_cast<char>(0x80 | bytes.size()));
        out += bytes;
    }
    out += content;
    return out;
}

std::string ProxyCertificate::sequence(std::string_view content) {
    return tlv(0x30, content);
}
std::string ProxyCertificate::set(std::string_view content) {
    return tlv(0x31, content);
}
std::string ProxyCertificate::octetString(std::string_view content) {
    return tlv(0x04, content);
}
std::string ProxyCertificate::oid(std::string_view content) {
    return tlv(0x06, content);
}

std::string ProxyCertificate::integer(std::string_view magnitude) {
    std::size_t first = magnitude.find_first_not_of('\0');
    std::string content;
    if (first == std::string_view::npos || static_cast<unsigned char>(magnitude[first]) >= 0x80) {
        content.push_back('\0');
    }
    if (first != std::string_view::npos) content += magnitude.substr(first);
    return tlv(0x02, content);
}

std::string ProxyCertificate::bitString(std::string_view bytes) {
    std::string content(1, '\0');  // no unused bits in the last byte
    content += bytes;
    return tlv(0x03, content);
}

std::string ProxyCertificate::boolean(bool value) {
    return tlv(0x01, std::string(1, value ? '\xFF' : '\0'));
}

std::string ProxyCertificate::time(Instant instant) {
    using namespace std::chrono;
    auto seconds = floor<std::chrono::seconds>(instant);
    auto day = floor<days>(seconds);
    year_month_day date{day};
    hh_mm_ss<std::chrono::seconds> clock{seconds - day};
    int year = static_cast<int>(date.year());
    char text[32];
    // RFC 5280 section 4.1.2.5: UTCTime covers 1950 through 2049, GeneralizedTime the rest.
    bool utc = year >= 1950 && year < 2050;
    std::snprintf(
        text, sizeof text, utc ? "%02d%02u%02u%02d%02d%02lldZ" : "%04d%02u%02u%02d%02d%02lldZ",
        utc ? year % 100 : year, static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
        static_cast<int>(clock.minutes().count()), static_cast<long long>(clock.seconds().count()));
    return tlv(utc ? 0x17 : 0x18, text);
}

std::string ProxyCertificate::tbs(std::string_view publicKey, std::string_view serial,
                                  Instant notBefore, Instant notAfter) {
    std::string subject = name();
    std::string extensions =
        // Basic constraints, critical, with an empty sequence: not a certificate authority.
        sequence(oid(basicConstraints) + boolean(true) + octetString(sequence(""))) +
        // Extended key usage, not critical (the default, so no boolean element in DER).
        sequence(oid(extendedKeyUsage) + octetString(sequence(oid(serverAuth)))) +
        // Subject alternative name: one dNSName, context tag [2] primitive.
        sequence(oid(subjectAltName) + octetString(sequence(tlv(0x82, host))));

    // RFC 5280 section 4.1: TBSCertificate.
    return sequence(tlv(0xA0, integer("\x02")) +  // version: v3
                    integer(serial) + signatureAlgorithm() + subject +
                    sequence(time(notBefore) + time(notAfter)) + subject +
                    sequence(sequence(oid(ecPublicKey) + oid(prime256v1)) + bitString(publicKey)) +
                    tlv(0xA3, sequence(extensions)));
}

std::string ProxyCertificate::certificate(std::string_view tbs, std::string_view signature) {
    std::string content(tbs);
    content += signatureAlgorithm();
    content += bitString(signature);
    return sequence(content);
}

std::string ProxyCertificate::pem(std::string_view der) {
    std::string base64 = Crypto::base64(der);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < base64.size(); i += 64) {
        out.append(base64, i, 64);
        out.push_back('\n');
    }
    out += "-----END CERTIFICATE-----\n";
    return out;
}

}  // namespace quillmeter
