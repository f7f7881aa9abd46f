#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "attest/AttestationKeyCertificate.h"
#include "platform/Crypto.h"
#include "platform/Result.h"

namespace quillmeter {

// The key with which this server vouches for TPM attestation keys, and its self-signed CA
// certificate, kept together in one PEM file (mode 0600) that is made on first use. The
// certificate's subject names the host of the server's pages, so that a verifier's report
// says who vouched. Immutable once loaded; safe from several threads.
class ActivationAuthority {
  public:
    // Loads `file`, or makes a new key and certificate there when it is missing.
    static Result<ActivationAuthority> open(const std::filesystem::path& file,
                                            const std::string& publicURL);

    // The certificate of the attestation key `point` (P-256) of the TPM `tpm`.
    Result<std::string> issue(std::string_view point, const AttestationKeyCertificate::TPM& tpm,
                              int days) const;

    // Whether `attestation` (CBOR) is a "tpm" attestation whose attestation key's
    // certificate this authority signed.
    bool vouches(std::string_view attestation) const;

    const std::string& certificate() const { return certificateDER_; }

  private:
    std::shared_ptr<EVP_PKEY> key_;
    std::string certificateDER_;
};

}  // namespace quillmeter
