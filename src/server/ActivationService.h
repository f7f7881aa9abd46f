#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "attest/AttestationKeyCertificate.h"
#include "server/ActivationAuthority.h"
#include "server/PublishService.h"
#include "server/ServerRequest.h"
#include "server/ServerResponse.h"
#include "server/Store.h"
#include "server/TPMRoots.h"

namespace quillmeter {

// The server vouches for a device's TPM attestation key after a live challenge:
//
// POST /api/attest/challenge
//   {login, gist_id, attestation, ek_certificate, ak_public} (binary members in base64)
//   1. the server vouches for TPMs (--tpm-roots)                             501
//   2. the body within 64 KiB                                                413
//   3. the shape, a GitHub login, a gist identifier                          400
//   4. ak_public is a restricted P-256 signing key made in its TPM           422
//   5. attestation is the device key's "tpm" attestation, its certification
//      signed by that attestation key                                        422
//   6. the login check of publishing: the gist is the login's and names the
//      device key                                                           403 (503)
//   7. the endorsement key certificate chains to a TPM maker's root          403
//   then {challenge, credential_blob, encrypted_secret, expires_in}: TPM2_MakeCredential of a
//   fresh 32-byte secret for the endorsement key and the attestation key's name. The secret
//   stays here, under the challenge's random identifier, for kLifetime; at most kPending
//   challenges wait at once (503 beyond).
//
// POST /api/attest/activate
//   {login, gist_id, challenge, secret}
//   1-3 as above; the challenge is known, unexpired and the login's (each is used once)  404
//   the secret matches (compared in constant time)                            403
//   at most kDailyLimit certificates per TPM per day                          429
//   then {x5c: [attestation key certificate, this server's certificate], kind}.
//
// The server keeps a hash of the endorsement key certificate (for the daily count), never the
// certificate. Safe from several threads; the GitHub request blocks the calling one.
class ActivationService {
  public:
    // A TPM gets at most this many attestation key certificates a day: enough for a
    // reinstall, a key moved to the TPM and a retry after a lost answer, while one TPM cannot
    // vouch for a crowd of accounts.
    static constexpr int kDailyLimit = 3;
    static constexpr std::chrono::seconds kLifetime{300};
    static constexpr std::size_t kPending = 1024;
    static constexpr std::size_t kBodyLimit = 64 * 1024;
    // The attestation key certificate's validity.
    static constexpr int kCertificateDays = 3650;

    struct Options {
        std::string appId;
        std::string attestationTag;
    };
    using Clock = std::function<std::int64_t()>;  // seconds since the epoch

    // `roots` and `authority` may be null: the server then vouches for no TPM. Borrows them,
    // the store and the publishing service (for its login check).
    ActivationService(const TPMRoots* roots, const ActivationAuthority* authority, Store& store,
                      PublishService& logins, Options options, Clock clock);

    ServerResponse challenge(const ServerRequest& request);
    ServerResponse activate(const ServerRequest& request);

  private:
    struct Pending {
        std::string secret;
        std::string login;
        std::string gistId;
        std::string ekHash;
        std::string point;
        AttestationKeyCertificate::TPM tpm;
        std::int64_t expires = 0;
    };

    const TPMRoots* roots_;
    const ActivationAuthority* authority_;
    Store& store_;
    PublishService& logins_;
    Options options_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Pending, std::less<>> pending_;
};

}  // namespace quillmeter
