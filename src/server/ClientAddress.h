#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmeter {

// Who a request comes from, for the log and the per-address counts. The socket's peer is the
// answer unless it is one of the configured reverse proxies: then X-Forwarded-For is read from
// its right end (the entry the nearest proxy appended), passing over the trusted proxies, and
// the first other address is the client. A header that a client wrote itself sits to the left
// of what a trusted proxy appended, so it is never believed. Pure.
class ClientAddress {
  public:
    static std::string resolve(std::string_view peer, std::string_view forwardedFor,
                               const std::vector<std::string>& trustedProxies);
};

}  // namespace quillmeter
