#pragma once

#include "platform/Result.h"

namespace quillmeter {

// The signer's own failures. Each travels as an Error that carries its case, so callers
// recognise it with is(error, SignerError::...), and whose description is the case name
// ("unsupported", "notStarted", "badAttestation"), which is how it is logged or shown.
enum class SignerError {
    unsupported,     // the attestation service is not supported here (key creation only)
    notStarted,      // a record or summary was to be signed before a key was read or made
    badAttestation,  // the stored attestation does not decode to a certificate public key
};

constexpr const char* name(SignerError e) {
    switch (e) {
        case SignerError::unsupported:
            return "unsupported";
        case SignerError::notStarted:
            return "notStarted";
        case SignerError::badAttestation:
            return "badAttestation";
    }
    return "";
}

inline Error error(SignerError e) {
    return fail(e, name(e));
}

}  // namespace quillmeter
