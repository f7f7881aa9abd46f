#pragma once

// Bytes of HTTP/1.1 traffic as the Claude API and its clients send it, for the exchange tests.

#include <string>
#include <string_view>
#include <vector>

#include "proxy/Exchange.h"
#include "usage/Record.h"

namespace quillmeter::test {

// The chunked coding of `body` in chunks of at most `size` bytes (RFC 9112 section 7.1).
inline std::string chunked(std::string_view body, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    while (!body.empty()) {
        std::string_view piece = body.substr(0, size);
        std::string hex;
        for (std::size_t n = piece.size(); n > 0; n /= 16) hex.insert(hex.begin(), digits[n % 16]);
        out += hex + "\r\n";
        out += piece;
        out += "\r\n";
        body.remove_prefix(piece.size());
    }
    return out + "0\r\n\r\n";
}

inline std::string sseEvent(const std::string& type, const std::string& json) {
    return "event: " + type + "\ndata: " + json + "\n\n";
}

// A complete Messages API event stream for message `id` with `deltas` text deltas.
inline std::string messageStream(const std::string& id, int deltas = 3) {
    std::string s = sseEvent(
        "message_start",
        R"({"type":"message_start","message":{"id":")" + id +
            R"(","type":"message","role":"assistant","model":"claude-test","content":[],"usage":{"input_tokens":12,"cache_creation_input_tokens":3,"cache_read_input_tokens":40,"output_tokens":1}}})");
    s += sseEvent(
        "content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    for (int i = 0; i < deltas; ++i) {
        s += sseEvent(
            "content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello, \"world\" )" +
                std::to_string(i) + R"(\n"}})");
    }
    s += sseEvent("content_block_stop", R"({"type":"content_block_stop","index":0})");
    s += sseEvent(
        "message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":77}})");
    s += sseEvent("message_stop", R"({"type":"message_stop"})");
    return s;
}

// A complete Messages API JSON response body for message `id`.
inline std::string messageJSON(const std::string& id) {
    return R"({"id":")" + id +
           R"(","type":"message","role":"assistant","model":"claude-test","content":[{"type":"text","text":"Hi"}],"usage":{"input_tokens":12,"cache_creation_input_tokens":3,"cache_read_input_tokens":40,"output_tokens":77}})";
}

// The record both bodies above yield.
inline Record messageRecord(const std::string& id, std::optional<std::string> requestId,
                            std::optional<std::string> date) {
    return Record(MessageUsage{id, "claude-test", Usage{12, 77, 40, 3}}, std::move(requestId),
                  std::move(date));
}

inline std::string countedRequest(const std::string& body, const std::string& extra = "") {
    return "POST /v1/messages?beta=true HTTP/1.1\r\nHost: api.anthropic.com\r\n"
           "Accept-Encoding: gzip, deflate, br\r\ncontent-type: application/json\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The same request as the exchange forwards it.
inline std::string countedRequestForwarded(const std::string& body, const std::string& extra = "") {
    return "POST /v1/messages?beta=true HTTP/1.1\r\nHost: api.anthropic.com\r\n"
           "Accept-Encoding: identity\r\ncontent-type: application/json\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string streamResponse(const std::string& body, const std::string& requestId,
                                  std::size_t chunk = 100) {
    return "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
           "Content-Type: text/event-stream; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
           "request-id: " +
           requestId + "\r\nConnection: keep-alive\r\n\r\n" + chunked(body, chunk);
}

inline std::string jsonResponse(const std::string& body, const std::string& requestId,
                                const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
           "Content-Type: application/json\r\nrequest-id: " +
           requestId + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

inline const char* kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

// Drives one exchange and collects what it forwards and yields.
struct Driver {
    Exchange exchange;
    std::string toServer;
    std::vector<Record> records;

    void client(std::string_view bytes) { toServer += exchange.fromClient(std::string(bytes)); }
    void server(std::string_view bytes) {
        for (Record& r : exchange.fromServer(bytes)) records.push_back(std::move(r));
    }
};

}  // namespace quillmeter::test
