#pragma once

#include "platform/Result.h"

namespace quillmeter {

// The signer's own failures. Each travels as an Error whose description is the case name
// ("unsupported", "notStarted", "badAttestation"), which is also how it is logged or shown.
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
    return Error{name(e)};
}

// Whether `e` is the given signer error.
inline bool is(const Error& e, SignerError which) {
    return e.description == name(which);
}

}  // namespace quillmeter
