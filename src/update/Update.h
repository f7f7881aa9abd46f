#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace quillmeter {

// One build offered by the publishing server's update manifest ("/_app/latest.json"):
//
//     {"build": 42, "url": "https://<publishing host>/_app/quillmeter-42.zip",
//      "sha256": "<64 hexadecimal digits of the zip, either case>"}
//
// Other keys are ignored; a missing key or a value of the wrong type makes the manifest
// unusable.
struct Update {
    std::int64_t build = 0;
    std::string url;
    std::string sha256;

    // The offer of a manifest: none unless the bytes decode as above, `build` is greater than
    // `currentBuild`, `url` is https on exactly `host`, and `sha256` is 64 hexadecimal digits.
    // Pure; never throws.
    static std::optional<Update> offer(std::string_view manifest, std::int64_t currentBuild,
                                       std::string_view host);

    // Whether a failed attempt failed for the network itself (no name resolution, no
    // connection, a timeout, a connection lost): the next hourly attempt may well succeed and
    // the user is not told.
    static bool isTransient(const Error& error);
};

}  // namespace quillmeter
