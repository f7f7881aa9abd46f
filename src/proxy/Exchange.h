#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/ContentDecoder.h"
#include "http/Framing.h"
#include "http/Head.h"
#include "usage/Record.h"
#include "usage/ResponseUsage.h"

namespace quillmeter {

// Follows the decrypted HTTP/1.1 byte stream of one intercepted connection in both directions
// and reads token usage from the responses to counted requests.
//
// Client bytes pass through `fromClient` on their way to the server; it holds a request head
// back until it is complete and, for a counted route (Route::resolve), replaces every
// Accept-Encoding line with "Accept-Encoding: identity" so that the answer comes uncompressed.
// Nothing else is ever changed. Server bytes are shown to `fromServer`, which never changes
// them (the caller forwards them itself) and returns the usage records it completes. A
// counted response that comes gzip- or deflate-encoded all the same is decoded for reading
// only (ContentDecoder); one in any other coding is not read.
// Responses are matched to requests strictly in order (RFC 9112 section 9.3.2).
//
// Whenever the stream stops making sense (a malformed head, an ambiguous body length, a
// protocol switch, a head beyond 1 MiB, a response without a request) the exchange gives up
// for good: from then on every byte passes unchanged and nothing more is counted. Counting is
// best effort; the connection's bytes are never harmed.
//
// A plain value with no I/O (but a log line for a compressed response it could not count)
// and no threads; used from one executor at a time.
class Exchange {
  public:
    // The largest incomplete head held back; a longer one makes the exchange give up.
    static constexpr std::size_t kLargestHead = 1'048'576;

    // One forwarded request whose final response has not begun yet.
    struct Owed {
        bool records = false;  // its route is counted: a 200 response is read for usage
        bool isHead = false;   // its method was exactly "HEAD": the response has no body
    };

    // The usage being read from the current response body.
    struct Reading {
        ResponseUsage usage;
        std::optional<std::string> requestId;   // the response's request-id header
        std::optional<std::string> date;        // the response's Date header
        std::optional<ContentDecoder> decoder;  // for a gzip- or deflate-encoded body
    };

    Exchange() = default;

    // Takes the next bytes received from the client and returns the bytes to send to the
    // server. Bytes of an incomplete request head are held back and released once the head
    // is complete (or the exchange gives up). When nothing is held back or rewritten, the
    // input string itself is returned, without a copy.
    std::string fromClient(std::string input);

    // Shows the next bytes received from the server; returns the records completed by them,
    // in order.
    std::vector<Record> fromServer(std::string_view input);

    // Whether a counted response is still owed or being read. False once the exchange has
    // given up.
    bool busy() const;

    // Whether a forwarded request's response has not ended yet: owed, or with its head or
    // body under way. False once the exchange has given up (it then knows no more).
    bool awaitingResponse() const;

    // Whether the exchange has given up. Final.
    bool piped() const { return piped_; }

    // The bytes of an incomplete request head held back by `fromClient` so far.
    std::string_view heldBack() const;

  private:
    // The bytes one fromClient call sends on, copied only once they differ from its input.
    class Output;

    void giveUp() { piped_ = true; }

    // The steps of fromClient. Each takes bytes from the front of `left` and sends on, through
    // `out`, what goes to the server.
    //
    // Given up: a request head still held back goes first, then `left` unchanged.
    void passAfterGivingUp(Output& out, std::string_view& left);
    // A request head is expected: whether to hold back an incomplete one or give up on it
    // (past kLargestHead), or to take a complete one.
    void readRequestHead(Output& out, std::string_view& left);
    // A complete request head (`bytes`, in the held-back buffer when `wasHeld`): whether the
    // exchange can follow it, whether it is counted and so asks for an identity coding, and
    // how its body is delimited.
    void request(std::string_view bytes, bool wasHeld, Output& out);
    // A request body of known length: how much of `left` is body; all of it passes unchanged.
    void passLengthBody(Output& out, std::string_view& left);
    // A chunked request body: how much of `left` is body, passed unchanged, and whether its
    // framing breaks (the exchange then gives up).
    void passChunkedBody(Output& out, std::string_view& left);

    // The steps of fromServer. Each takes bytes from the front of `input` and adds the records
    // it completes.
    //
    // A response head is expected: whether to keep an incomplete one or give up on it (past
    // kLargestHead), or to take a complete one.
    void readResponseHead(std::string_view& input, std::vector<Record>& records);
    // A complete response head: whether it answers the oldest owed request, how its body is
    // delimited, and whether that body is read for usage.
    void response(const Head& head, std::vector<Record>& records);
    // Whether a final response to `owed` with `status` is read for usage (a 200 answer to a
    // counted request, without a content coding or in one ContentDecoder undoes), and as an
    // event stream or as JSON.
    void startReading(const Head& head, const Owed& owed, std::int64_t status);
    // A response body of known length: how much of `input` is body, and whether it ends.
    void readLengthBody(std::string_view& input, std::vector<Record>& records);
    // A chunked response body: how much of `input` is body, its payload read for usage, and
    // whether it ends or its framing breaks (the exchange then gives up).
    void readChunkedBody(std::string_view& input, std::vector<Record>& records);
    // Hands the next piece of a response body to the reading, if any, decoded first when it
    // has a decoder.
    void feedBody(std::string_view piece, std::vector<Record>& records);
    // The decoding of a piece: whether the reading is still sound and holds no more than
    // ResponseUsage::largestHeld (else it is dropped, with a log line).
    void feedEncoded(std::string_view piece);
    // Ends the reading without a record, logging `why`.
    void dropReading(const std::string& why);
    // The body has ended, or an event stream has ended with a usage: the usage, if any, is
    // recorded and the reading ends either way.
    void finishReading(std::vector<Record>& records);

    Framing client_ = Framing::head();
    Framing server_ = Framing::head();
    std::deque<Owed> owed_;  // oldest first
    std::optional<Reading> reading_;
    bool piped_ = false;
};

}  // namespace quillmeter
