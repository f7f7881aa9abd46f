// Recorded conversations replayed through an exchange cut into pieces in every way: whatever
// the cuts, the client's bytes reach the server exactly as sent (only the Accept-Encoding lines
// of counted requests replaced) and the same records come out.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "proxy/Exchange.h"
#include "proxy/ExchangeFixtures.h"

namespace quillmeter {
namespace {

using test::kDate;

struct Event {
    bool fromClient;
    std::string bytes;
};

struct Conversation {
    const char* name;
    std::vector<Event> events;
    std::string forwarded;  // what the server must receive
    std::vector<Record> records;
};

Event client(std::string bytes) {
    return Event{true, std::move(bytes)};
}
Event server(std::string bytes) {
    return Event{false, std::move(bytes)};
}

std::vector<Conversation> conversations() {
    const std::string body = R"({"model":"claude-test","stream":true,"messages":[]})";
    const std::string models =
        "GET /v1/models HTTP/1.1\r\nHost: api.anthropic.com\r\n"
        "Accept-Encoding: gzip\r\n\r\n";
    const std::string modelsReply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
        "{\"data\":[]}";
    std::string gzipBody = "\x1f\x8b\x08\x00\r\n\r\n\xff\x00garbage";
    gzipBody += std::string(1, '\0');

    std::vector<Conversation> list;
    list.push_back({"event streams on one connection",
                    {client(test::countedRequest(body)),
                     server(test::streamResponse(test::messageStream("msg_1"), "req_1", 100)),
                     client(test::countedRequest(body)),
                     server(test::streamResponse(test::messageStream("msg_2", 1), "req_2", 37))},
                    test::countedRequestForwarded(body) + test::countedRequestForwarded(body),
                    {test::messageRecord("msg_1", "req_1", kDate),
                     test::messageRecord("msg_2", "req_2", kDate)}});
    list.push_back({"JSON with a length",
                    {client(test::countedRequest(body)),
                     server(test::jsonResponse(test::messageJSON("msg_1"), "req_1"))},
                    test::countedRequestForwarded(body),
                    {test::messageRecord("msg_1", "req_1", kDate)}});
    {
        const std::string head =
            "POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\n"
            "Transfer-Encoding: chunked\r\naccept-encoding: br\r\n\r\n";
        const std::string chunkedBody = test::chunked(body, 9);
        list.push_back(
            {"chunked request and chunked JSON",
             {client(head + chunkedBody),
              server("HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\nrequest-id: req_1\r\n\r\n" +
                     test::chunked(test::messageJSON("msg_1"), 50))},
             "POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\n"
             "Transfer-Encoding: chunked\r\nAccept-Encoding: identity\r\n\r\n" +
                 chunkedBody,
             {test::messageRecord("msg_1", "req_1", std::nullopt)}});
    }
    list.push_back(
        {"pipelining",
         {client(models + test::countedRequest(body) + models),
          server(modelsReply + test::streamResponse(test::messageStream("msg_1"), "req_1", 64) +
                 modelsReply)},
         models + test::countedRequestForwarded(body) + models,
         {test::messageRecord("msg_1", "req_1", kDate)}});
    {
        const std::string request = test::countedRequest(body, "Expect: 100-continue\r\n");
        const std::size_t headEnd = request.find("\r\n\r\n") + 4;
        list.push_back({"100 Continue",
                        {client(request.substr(0, headEnd)),
                         server("HTTP/1.1 100 Continue\r\n\r\n"), client(request.substr(headEnd)),
                         server(test::jsonResponse(test::messageJSON("msg_1"), "req_1"))},
                        test::countedRequestForwarded(body, "Expect: 100-continue\r\n"),
                        {test::messageRecord("msg_1", "req_1", kDate)}});
    }
    list.push_back({"HEAD",
                    {client("HEAD /v1/messages HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n"),
                     server("HTTP/1.1 200 OK\r\nContent-Length: 512\r\n\r\n"),
                     client(test::countedRequest(body)),
                     server(test::jsonResponse(test::messageJSON("msg_1"), "req_1"))},
                    "HEAD /v1/messages HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n" +
                        test::countedRequestForwarded(body),
                    {test::messageRecord("msg_1", "req_1", kDate)}});
    list.push_back({"204 and 304",
                    {client("DELETE /v1/files/f HTTP/1.1\r\n\r\n"
                            "GET /v1/files/g HTTP/1.1\r\nIf-None-Match: \"x\"\r\n\r\n"),
                     server("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"
                            "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"),
                     client(test::countedRequest(body)),
                     server(test::jsonResponse(test::messageJSON("msg_1"), "req_1"))},
                    "DELETE /v1/files/f HTTP/1.1\r\n\r\n"
                    "GET /v1/files/g HTTP/1.1\r\nIf-None-Match: \"x\"\r\n\r\n" +
                        test::countedRequestForwarded(body),
                    {test::messageRecord("msg_1", "req_1", kDate)}});
    list.push_back(
        {"gzip",
         {client(test::countedRequest(body)),
          server("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/event-stream\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n" +
                 test::chunked(gzipBody, 5)),
          client(test::countedRequest(body)),
          server(test::streamResponse(test::messageStream("msg_2"), "req_2"))},
         test::countedRequestForwarded(body) + test::countedRequestForwarded(body),
         {test::messageRecord("msg_2", "req_2", kDate)}});
    list.push_back({"event stream until close",
                    {client(test::countedRequest(body)),
                     server("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                            "Connection: close\r\n\r\n" +
                            test::messageStream("msg_1"))},
                    test::countedRequestForwarded(body),
                    {test::messageRecord("msg_1", std::nullopt, std::nullopt)}});
    list.push_back({"protocol switch after a count",
                    {client(test::countedRequest(body)),
                     server(test::jsonResponse(test::messageJSON("msg_1"), "req_1")),
                     client("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"),
                     server("HTTP/1.1 101 Switching Protocols\r\n\r\n\x81\x05hello"),
                     client(test::countedRequest(body) + "\x88\x00"),
                     server(test::jsonResponse(test::messageJSON("msg_2"), "req_2"))},
                    test::countedRequestForwarded(body) +
                        "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n" +
                        test::countedRequest(body) + "\x88\x00",
                    {test::messageRecord("msg_1", "req_1", kDate)}});
    return list;
}

// Plays a conversation with every event cut where `cuts` says (offsets into that event).
void play(const Conversation& c, const std::vector<std::vector<std::size_t>>& cuts) {
    test::Driver d;
    for (std::size_t e = 0; e < c.events.size(); ++e) {
        const Event& event = c.events[e];
        std::size_t from = 0;
        auto piece = [&](std::size_t to) {
            std::string_view bytes = std::string_view(event.bytes).substr(from, to - from);
            event.fromClient ? d.client(bytes) : d.server(bytes);
            from = to;
        };
        for (std::size_t at : cuts[e]) piece(at);
        piece(event.bytes.size());
    }
    ASSERT_EQ(d.toServer, c.forwarded);
    ASSERT_EQ(d.records, c.records);
    EXPECT_FALSE(d.exchange.busy());
}

std::vector<std::vector<std::size_t>> none(const Conversation& c) {
    return std::vector<std::vector<std::size_t>>(c.events.size());
}

TEST(ExchangeConversations, SameBytesAndRecordsWholeAndByteByByte) {
    for (const Conversation& c : conversations()) {
        SCOPED_TRACE(c.name);
        play(c, none(c));
        auto cuts = none(c);
        for (std::size_t e = 0; e < c.events.size(); ++e) {
            for (std::size_t at = 1; at < c.events[e].bytes.size(); ++at) cuts[e].push_back(at);
        }
        play(c, cuts);
    }
}

TEST(ExchangeConversations, SameBytesAndRecordsWithOneCutPerEvent) {
    // Each run cuts every event once, at the same offset; the offsets step by three (every
    // boundary at once is the byte-by-byte case above), which keeps the sanitizer build quick.
    for (const Conversation& c : conversations()) {
        SCOPED_TRACE(c.name);
        std::size_t longest = 0;
        for (const Event& e : c.events) longest = std::max(longest, e.bytes.size());
        for (std::size_t at = 1; at < longest; at += 3) {
            auto cuts = none(c);
            for (std::size_t e = 0; e < c.events.size(); ++e) {
                if (at < c.events[e].bytes.size()) cuts[e].push_back(at);
            }
            play(c, cuts);
            if (HasFatalFailure()) {
                ADD_FAILURE() << "cut at " << at;
                return;
            }
        }
    }
}

TEST(ExchangeConversations, SameBytesAndRecordsWithRandomCuts) {
    for (const Conversation& c : conversations()) {
        SCOPED_TRACE(c.name);
        for (unsigned seed = 0; seed < 100; ++seed) {
            std::mt19937 random(seed);
            auto cuts = none(c);
            for (std::size_t e = 0; e < c.events.size(); ++e) {
                // Mostly short pieces, now and then a long one.
                std::geometric_distribution<std::size_t> step(seed % 2 == 0 ? 0.2 : 0.01);
                for (std::size_t at = 1 + step(random); at < c.events[e].bytes.size();
                     at += 1 + step(random)) {
                    cuts[e].push_back(at);
                }
            }
            play(c, cuts);
            if (HasFatalFailure()) {
                ADD_FAILURE() << "seed " << seed;
                return;
            }
        }
    }
}

}  // namespace
}  // namespace quillmeter
