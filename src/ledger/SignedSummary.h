#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quillmeter {

// The document of "summary.json" as read: its four string members, exactly as they stand.
// The signature covers `summary` (the summary encoding); the rest says who signed it.
// Reading it proves nothing: Verification checks it.
struct SignedSummary {
    std::string assertion;    // base64 of the assertion over SHA-256 of `summary`
    std::string attestation;  // base64 of the device key's attestation object
    std::string keyId;        // "key_id": base64 of SHA-256 of the attested public point
    std::string summary;      // the summary encoding (Summary::encoded())

    // The document from a parsed JSON value: an object whose "assertion", "attestation",
    // "key_id" and "summary" are strings; other members are ignored. Fails with a short
    // description of the first thing missing. Never throws.
    static Result<SignedSummary> fromJSON(const nlohmann::json& value);
    // The same from the text of the file (strict JSON).
    static Result<SignedSummary> parse(std::string_view text);
};

}  // namespace quillmeter
