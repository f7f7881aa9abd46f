#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmeter {

// One request as the server's handlers see it.
struct ServerRequest {
    std::string method;
    std::string path;  // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The body passed the server's bound; `body` then holds nothing.
    bool bodyTooLarge = false;
    // The client's address: the peer, or what a trusted proxy said (ClientAddress).
    std::string client;

    // The first value of header `name` (compared without case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

}  // namespace quillmeter
