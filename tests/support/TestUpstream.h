#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Settings.h"
#include "support/TestCA.h"

namespace quillmeter::test {

// A real HTTPS server on 127.0.0.1 for tests: TLS 1.2/1.3 (OpenSSL, driven on asio sockets by
// its own thread) with a leaf certificate from a TestCA for the given host names, serving
// canned HTTP/1.1 responses and recording every request it received. One request per
// connection; each connection is closed after its response (unless it says `keepOpen`).
//
// Point the code under test at it with `settings(anchors)`: the production host names then
// reach this server at 127.0.0.1:port(), and the test CA is the only trust anchor.
//
//     TestCA ca;
//     TempDir dir;
//     TestUpstream upstream(ca);
//     upstream.respond(TestUpstream::Response::json(R"({"id":"msg_1",...})"));
//     Settings s = upstream.settings(dir.path());   // writes the anchors into dir
class TestUpstream {
  public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // What the server received on one connection.
    struct Request {
        std::string head;  // the raw request line and header lines, up to the empty line
        std::string method;
        std::string target;
        Headers headers;        // in order, repeats kept
        std::string body;       // per content-length
        bool complete = false;  // a whole request arrived (else: what arrived before the end)

        // The first value of a header (case-insensitive name), or none.
        std::optional<std::string> header(std::string_view name) const;
    };

    // What the server answers.
    struct Response {
        enum class Framing {
            length,   // Content-Length
            chunked,  // one chunk per body piece (RFC 9112 section 7.1)
            close,    // neither: the body ends with the connection
        };

        int status = 200;
        std::string reason;             // empty: a standard phrase
        Headers headers;                // sent as given, before the framing headers
        std::vector<std::string> body;  // pieces, each written (and flushed) on its own
        // The first piece is written this many times: large bodies without holding them.
        // Only with length or close framing, without gzip.
        std::size_t repeatFirst = 1;
        Framing framing = Framing::length;
        bool gzip = false;  // gzip the body (flushed at each piece boundary) and say so
        std::chrono::milliseconds pause{0};  // before each body piece
        // End the connection abruptly (no TLS close_notify) after this many body bytes on
        // the wire, framing included.
        std::optional<std::size_t> cutAfter;
        // When not empty, these bytes are sent instead of everything above, then the
        // connection is closed (for malformed responses).
        std::string raw;
        // After a length or chunked body, the connection stays open, without "Connection:
        // close", until the client closes it, as a keep-alive server leaves it.
        bool keepOpen = false;

        // A status-200 (or `status`) text/event-stream whose pieces are `events`.
        static Response eventStream(std::vector<std::string> events, int status = 200);
        // An application/json body.
        static Response json(std::string body, int status = 200);
    };

    using Handler = std::function<Response(const Request&)>;

    // Starts listening on 127.0.0.1:`port` (0: a free port) with a leaf of `ca` for `hosts`.
    // Throws std::runtime_error when it cannot listen.
    explicit TestUpstream(const TestCA& ca,
                          std::vector<std::string> hosts = {"api.anthropic.com", "chatgpt.com"},
                          std::uint16_t port = 0);
    // Stops the server; connections still open are dropped.
    ~TestUpstream();
    TestUpstream(const TestUpstream&) = delete;
    TestUpstream& operator=(const TestUpstream&) = delete;

    std::uint16_t port() const;

    // The answer to every following request (a 404 until set). Thread-safe.
    void respond(Response response);
    void respond(Handler handler);

    // Every request received so far, in order of arrival. Thread-safe.
    std::vector<Request> received() const;
    // The connections accepted so far, whether or not a request came on them. Thread-safe.
    std::size_t connections() const;

    // The compiled settings, with the anchors of this server's CA written into `anchors`
    // (an existing directory) as the resources, and the upstream hosts mapped here.
    Settings settings(const std::filesystem::path& anchors) const;

    // The body pieces of an event stream of the Messages API whose final usage is the given
    // one: message_start, `deltas` content deltas, message_delta, message_stop.
    static std::vector<std::string> messagesStream(const std::string& id, const std::string& model,
                                                   int input, int output, int deltas = 2);

    // `pieces` gzip-encoded (RFC 1952), or zlib-wrapped deflate (RFC 1950) with
    // `zlibFormat`, as one stream flushed at every piece boundary, so that each encoded piece
    // decodes to its plain piece on arrival, as a streaming server does.
    static std::vector<std::string> compressed(const std::vector<std::string>& pieces,
                                               bool zlibFormat = false);

  private:
    struct Server;
    const TestCA& ca_;
    std::unique_ptr<Server> server_;
};

}  // namespace quillmeter::test
