#pragma once

#include <string>
#include <string_view>

#include "platform/Result.h"
#include "publish/Publisher.h"

namespace quillmeter {

class TPMAttestation;

// The publishing server vouches for this device's TPM attestation key: the program shows it
// the TPM's endorsement certificate and the attestation key, the TPM answers the server's
// challenge, and the certificate the server issues joins the device's attestation, which
// from then on says which TPM holds the key. Until then the device signs as before and says
// "TPM, not yet vouched for"; a failure is tried again later and never stops counting.
struct TPMVouching {
    // What the status says of a TPM key whose attestation (CBOR) is `attestation` (empty for
    // a key not made yet): "TPM, vouched for by <issuer>" or "TPM, not yet vouched for".
    static std::string describe(std::string_view attestation);

    // Whether the data directory's attestation is a TPM key's that no server vouched for yet.
    static bool needed(const Publisher::Context& context);

    // Runs the exchange with `tpm` (which holds the data directory's key), then stores the
    // vouched attestation: "attestation.b64", and the copy in "summary.json" when that summary
    // is this key's (its signature covers the summary alone, so it stays valid). Blocks on
    // the network and the TPM. The device key's description on success ("TPM, vouched for
    // by ...").
    static Result<std::string> run(const Publisher::Context& context, TPMAttestation& tpm);
};

}  // namespace quillmeter
