#pragma once

#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "attest/AttestationKeyCertificate.h"
#include "platform/OpenSSLPointers.h"
#include "platform/Result.h"

namespace quillmeter {

// The TPM makers' certificates the server trusts, read once at start from a folder of PEM or
// DER files: an endorsement key certificate that chains to one of them belongs to a TPM its
// maker made. Every certificate in the folder is an anchor (a maker's intermediate may stand
// in for its root). Safe from several threads.
class TPMRoots {
  public:
    // The certificates of the regular files in `dir` (at most 1 MiB each; files that hold
    // none are skipped). Fails when the folder cannot be read or holds no certificate.
    static Result<TPMRoots> load(const std::filesystem::path& dir);

    // What an endorsement key certificate that chains to an anchor says: the key, and the
    // TPM's manufacturer, model and version from its subjectAltName ("id:00000000" and
    // "unknown" where it names none).
    struct Endorsement {
        PKeyPtr key;
        AttestationKeyCertificate::TPM tpm;
    };
    // The endorsement of the DER certificate `der`; otherwise why not, in one sentence.
    Result<Endorsement> endorsement(std::string_view der) const;

    std::size_t size() const { return count_; }

  private:
    std::shared_ptr<X509_STORE> store_;
    std::size_t count_ = 0;
};

}  // namespace quillmeter
