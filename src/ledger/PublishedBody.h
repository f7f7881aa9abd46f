#pragma once

#include <string>
#include <string_view>

#include "ledger/SignedSummary.h"
#include "platform/Result.h"

namespace quillmeter {

// The body of a publish request as the publisher sends it and the publishing server keeps
// it: {"gist_id": string, "login": string, "published": <the summary.json document>}, the
// document embedded as a JSON value, unchanged. Anyone who receives one can verify the
// embedded summary on its own (it carries its attestation); the login and gist name who
// vouches for the key, which only GitHub can confirm.
struct PublishedBody {
    std::string login;
    std::string gistId;
    SignedSummary published;

    // Whether `text` is meant as a published body rather than a summary document: a JSON
    // object with a member "published". Never throws.
    static bool looksLikeOne(std::string_view text);
    // Strict JSON; "login" and "gist_id" strings, "published" a signed summary document.
    // Fails with a short description of the first thing wrong. Never throws. The form the
    // publisher writes is read directly, every other one through the JSON parser: the same
    // body either way.
    static Result<PublishedBody> parse(std::string_view text);
};

}  // namespace quillmeter
