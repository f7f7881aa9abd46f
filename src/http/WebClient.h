#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Result.h"

namespace quillmeter {

class Cancellation;

// One request of the program's own (publishing, GitHub sign-in, updates).
struct WebRequest {
    using Headers = std::vector<std::pair<std::string, std::string>>;

    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;  // sent when not empty
    // The transfer fails when no byte moves for this long (connecting included).
    std::chrono::seconds timeout{60};
    // The largest response body accepted; a longer one fails the request with `tooLarge`.
    std::size_t limit = std::size_t{1} << 20;
    // When set, the body is written to this new file (0600) instead of being kept in memory.
    std::optional<std::filesystem::path> file;

    // Sets header `name`, replacing every value it had (names compare without case).
    void set(std::string_view name, std::string value);
    // The value of header `name`, or none.
    std::optional<std::string> header(std::string_view name) const;
};

struct WebResponse {
    long status = 0;
    std::string body;  // empty when the body went to `WebRequest::file`
    // The final response's header lines, in order (those of 1xx and redirects are dropped).
    WebRequest::Headers headers;

    // The value of header `name` (compared without case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// How a request failed, for callers that tell failures apart; the error's text says it for
// people.
enum class WebError {
    // The network itself: no name resolution, no connection, a timeout, a connection lost.
    network,
    // The caller's Cancellation was raised.
    cancelled,
    // The response body passed the request's limit.
    tooLarge,
    // Anything else: TLS, protocol, the file of a download.
    other,
};

// The HTTPS client of the program's own requests (libcurl). It trusts the system's
// certificate store, speaks https only (redirects included), and follows the environment's
// proxy variables as desktop programs do, except a proxy that is Quillmeter's own relay: its
// own requests must not loop through itself. Every request runs on the calling thread, which
// it blocks; callers keep it off executors that must stay responsive. Safe to use from
// several threads at once.
class WebClient {
  public:
    struct Options {
        // The relay's port: a proxy variable that names it on a loopback address is skipped.
        std::uint16_t ownProxyPort = 0;
        // For tests only, never set by the program: a PEM file of the only trusted roots, and
        // curl CONNECT_TO entries ("host:port:address:port") that send production names to
        // local servers.
        std::optional<std::filesystem::path> trustedRoots;
        std::vector<std::string> connectTo;
    };

    WebClient();
    explicit WebClient(Options options);

    // Performs the request. The body is returned whatever the status; a transport failure is
    // an error with its WebError case. `cancel`, when given, ends the transfer soon after it
    // is raised (WebError::cancelled).
    Result<WebResponse> perform(const WebRequest& request,
                                const Cancellation* cancel = nullptr) const;

    // Whether `error` is a failure of the network itself (WebError::network).
    static bool isNetworkFailure(const Error& error);

    // Whether `url` is an absolute https URL with a host, free of white space and controls.
    static bool isHTTPS(std::string_view url) { return httpsHost(url).has_value(); }
    // The host of such a URL as written in it (without brackets' removal or case folding), or
    // none when `url` is not one.
    static std::optional<std::string> httpsHost(std::string_view url);

    // Whether a proxy, as a proxy variable spells it ("http://127.0.0.1:7777", "localhost:7777",
    // "[::1]:7777"), is a loopback address with `port`.
    static bool proxyIsOwnRelay(std::string_view proxy, std::uint16_t port);

  private:
    Options options_;
};

}  // namespace quillmeter
