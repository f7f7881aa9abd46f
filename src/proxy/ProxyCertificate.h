#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmeter/BuildSettings.h"

namespace quillmeter {

// Writes, byte by byte in DER, the X.509 certificate with which the intercepting proxy presents
// itself as the Claude API host, and renders it as PEM for Claude Code to trust.
//
// The certificate is self-signed by the proxy's own key: issuer and subject are the same name
// (common name `host`), the public key is that key's, and the signature is made with it. It
// carries exactly three extensions: critical basic constraints without the CA flag, the
// server-authentication extended key usage, and `host` as its one DNS subject alternative name.
//
// Signing is not done here: the caller asks for the to-be-signed bytes (`tbs`), signs them with
// ECDSA P-256 over SHA-256, and asks for the certificate around bytes and signature
// (`certificate`). Everything here is pure and cannot fail. Byte strings are std::string.
class ProxyCertificate {
  public:
    using Instant = std::chrono::system_clock::time_point;

    // The intercepted host: the one place its name is defined. The certificate, the proxy's
    // interception test and upstream validation, and the identity's label all use it.
    static constexpr std::string_view host = build::kClaudeHost;

    // Ten years (3,650 days), in seconds.
    static constexpr std::chrono::seconds lifetime{315'360'000};

    // Object identifiers, as the content bytes of their DER encoding (not dotted text).
    // 2.5.4.3
    static constexpr std::string_view commonName = "\x55\x04\x03";
    // 1.2.840.10045.2.1
    static constexpr std::string_view ecPublicKey = "\x2A\x86\x48\xCE\x3D\x02\x01";
    // 1.2.840.10045.3.1.7
    static constexpr std::string_view prime256v1 = "\x2A\x86\x48\xCE\x3D\x03\x01\x07";
    // 1.2.840.10045.4.3.2
    static constexpr std::string_view ecdsaWithSHA256 = "\x2A\x86\x48\xCE\x3D\x04\x03\x02";
    // 2.5.29.19
    static constexpr std::string_view basicConstraints = "\x55\x1D\x13";
    // 2.5.29.37
    static constexpr std::string_view extendedKeyUsage = "\x55\x1D\x25";
    // 2.5.29.17
    static constexpr std::string_view subjectAltName = "\x55\x1D\x11";
    // 1.3.6.1.5.5.7.3.1
    static constexpr std::string_view serverAuth = "\x2B\x06\x01\x05\x05\x07\x03\x01";

    // The to-be-signed certificate (RFC 5280 section 4.1): version 3, `serial` (big-endian
    // magnitude bytes), ecdsa-with-SHA256, the name CN=`host` as issuer and subject, the
    // validity from `notBefore` to `notAfter`, `publicKey` (the 65-byte uncompressed P-256 point
    // 04 ‖ X ‖ Y) and the three extensions above.
    static std::string tbs(std::string_view publicKey, std::string_view serial, Instant notBefore,
                           Instant notAfter);

    // The certificate: `tbs` as it is, the signature algorithm, and `signature`, the DER ECDSA
    // signature value (SEQUENCE of r and s) over the `tbs` bytes with SHA-256.
    static std::string certificate(std::string_view tbs, std::string_view signature);

    // PEM text of a certificate (RFC 7468, label "CERTIFICATE"): base64 in lines of 64
    // characters, each line ending in a line feed, between the begin and end lines.
    static std::string pem(std::string_view der);

    // DER elements (X.690 section 8). `tlv` writes the tag byte, the definite length (short
    // form up to 127, otherwise long form with no leading zero bytes) and `content`.
    static std::string tlv(std::uint8_t tag, std::string_view content);
    static std::string sequence(std::string_view content);     // tag 0x30
    static std::string set(std::string_view content);          // tag 0x31
    static std::string octetString(std::string_view content);  // tag 0x04
    static std::string oid(std::string_view content);          // tag 0x06, encoded content bytes
    // A non-negative INTEGER from big-endian magnitude bytes, in minimal form: leading zero
    // bytes dropped, one zero byte put back when nothing is left or the top bit is set.
    static std::string integer(std::string_view magnitude);
    static std::string bitString(std::string_view bytes);  // tag 0x03, whole bytes only
    static std::string boolean(bool value);                // tag 0x01, FF or 00
    // UTCTime "yyMMddHHmmssZ" for the years 1950 to 2049 in UTC, GeneralizedTime
    // "yyyyMMddHHmmssZ" otherwise (RFC 5280 section 4.1.2.5), to the second (fractions are
    // dropped towards the past).
    static std::string time(Instant instant);
};

}  // namespace quillmeter
