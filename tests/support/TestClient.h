#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmeter::test {

// Blocking loopback clients for tests, as an agent would talk to the relay: plain HTTP, and
// HTTPS through a CONNECT tunnel. Every read gives up after `timeout`.
class TestClient {
  public:
    static constexpr std::chrono::seconds timeout{20};

    // A connected TCP socket to 127.0.0.1:`port`, or -1.
    static int connectTo(std::uint16_t port);

    // Sends `request`, half-closes when asked, and reads until the server closes; none when
    // the connection could not be made or the read timed out.
    static std::optional<std::string> exchange(std::uint16_t port, const std::string& request,
                                               bool halfClose = false);

    // Reads from `fd` until end of stream (or the timeout, then none).
    static std::optional<std::string> readAll(int fd);
    // Reads exactly `n` bytes, or none.
    static std::optional<std::string> readExactly(int fd, std::size_t n);
    static bool sendAll(int fd, const std::string& bytes);

    struct TLSResult {
        std::string greeting;  // what the proxy answered to CONNECT
        std::string response;  // everything read over TLS until the server closed
        std::string error;     // empty on success
    };
    // CONNECT `authority` through the relay at `port`, then TLS for `host` trusting only the
    // PEM certificate file `trustPEM`, send `request`, and read the response until close, or
    // until `readLimit` bytes have come (then the client walks away). With an empty
    // `authority` no CONNECT is sent: `port` is a TLS listener itself (the proxy's).
    static TLSResult overConnect(std::uint16_t port, const std::string& authority,
                                 const std::string& host, const std::string& trustPEM,
                                 const std::string& request,
                                 std::size_t readLimit = static_cast<std::size_t>(-1));
};

}  // namespace quillmeter::test
