#include <gtest/gtest.h>

#include <functional>

#include "platform/Log.h"
#include "proxy/Exchange.h"
#include "proxy/ExchangeFixtures.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::Driver;
using test::kDate;

const std::string kModels = "GET /v1/models HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n";

TEST(Exchange, HoldsACountedHeadBackUntilCompleteAndAsksForIdentity) {
    const std::string request = test::countedRequest("{}");
    Driver d;
    d.client(request.substr(0, 20));
    d.client(request.substr(20, 40));
    EXPECT_EQ(d.toServer, "");
    EXPECT_EQ(d.exchange.heldBack(), request.substr(0, 60));
    d.client(request.substr(60));
    EXPECT_EQ(d.toServer, test::countedRequestForwarded("{}"));
    EXPECT_EQ(d.exchange.heldBack(), "");
    EXPECT_TRUE(d.exchange.busy());

    // A route that is not counted keeps its Accept-Encoding line, and so does a counted one
    // whose line has a blank before the colon.
    const std::string odd =
        "POST /v1/messages HTTP/1.1\r\nAccept-Encoding : gzip\r\nContent-Length: 0\r\n\r\n";
    Driver other;
    other.client(kModels + odd);
    EXPECT_EQ(other.toServer, kModels + odd);
}

TEST(Exchange, PassesBodiesWithoutCopyingThem) {
    Driver d;
    d.client(test::countedRequest(std::string(100000, 'b')).substr(0, 200));
    std::string piece(50000, 'b');
    const char* data = piece.data();
    std::string out = d.exchange.fromClient(std::move(piece));
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out.size(), 50000u);
}

TEST(Exchange, MatchesPipelinedResponsesInOrder) {
    const std::string json = test::messageJSON("msg_2");
    Driver d;
    d.client(kModels + test::countedRequest("{}"));
    // The first answer, to the uncounted request, carries usage too: it must not be read.
    d.server(test::jsonResponse(test::messageJSON("msg_1"), "req_1") +
             test::jsonResponse(json, "req_2"));
    EXPECT_EQ(d.records, (std::vector<Record>{test::messageRecord("msg_2", "req_2", kDate)}));
    EXPECT_FALSE(d.exchange.busy());
}

TEST(Exchange, InterimResponsesDoNotTakeTheOwedRequest) {
    Driver d;
    d.client(test::countedRequest("{}", "Expect: 100-continue\r\n"));
    d.server("HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(d.exchange.busy());
    d.server("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" +
             test::jsonResponse(test::messageJSON("msg_1"), "req_1"));
    EXPECT_EQ(d.records.size(), 1u);
}

TEST(Exchange, ResponsesWithoutBodies) {
    for (const char* status : {"HEAD", "204", "304"}) {
        SCOPED_TRACE(status);
        const bool head = std::string(status) == "HEAD";
        Driver d;
        d.client(head ? "HEAD /v1/messages HTTP/1.1\r\n\r\n" : "GET /v1/files HTTP/1.1\r\n\r\n");
        d.client(test::countedRequest("{}"));
        // A declared length does not make a body here: the next bytes are the next head.
        d.server(std::string("HTTP/1.1 ") + (head ? "200" : status) +
                 " X\r\nContent-Length: 512\r\n\r\n" +
                 test::jsonResponse(test::messageJSON("msg_1"), "r"));
        EXPECT_EQ(d.records.size(), 1u);
        EXPECT_FALSE(d.exchange.piped());
    }
}

TEST(Exchange, ReadsOnlyUncompressed200ResponsesToCountedRequests) {
    const std::string json = test::messageJSON("msg_1");
    struct Case {
        const char* name;
        std::string response;
        bool counted;
    };
    const Case cases[] = {
        {"plain", test::jsonResponse(json, "r"), true},
        {"gzip", test::jsonResponse(json, "r", "Content-Encoding: gzip\r\n"), false},
        {"Identity", test::jsonResponse(json, "r", "Content-Encoding: Identity\r\n"), true},
        {"201",
         "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" +
             json,
         false},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        {"no usage", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false},
        {"until close JSON is never finished", "HTTP/1.1 200 OK\r\n\r\n" + json, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driver d;
        d.client(test::countedRequest("{}"));
        d.server(c.response);
        EXPECT_EQ(d.records.size(), c.counted ? 1u : 0u);
        EXPECT_FALSE(d.exchange.piped());
    }
    // The same 200 response to a request that is not counted is not read.
    Driver d;
    d.client("GET /v1/models HTTP/1.1\r\n\r\n");
    d.server(test::jsonResponse(json, "r"));
    EXPECT_TRUE(d.records.empty());
    EXPECT_FALSE(d.exchange.busy());
}

TEST(Exchange, RecordsAStreamAtItsLastEventAndReadsNoFurther) {
    // The final event sits in the middle of a chunk that goes on with another message.
    const std::string body = test::messageStream("msg_1") + test::messageStream("msg_2");
    const std::string response = test::streamResponse(body, "req_1", body.size());
    Driver d;
    d.client(test::countedRequest("{}"));
    const std::size_t stop = response.find("message_stop\"}") + 20;
    d.server(response.substr(0, stop));
    EXPECT_EQ(d.records, (std::vector<Record>{test::messageRecord("msg_1", "req_1", kDate)}));
    EXPECT_FALSE(d.exchange.busy());
    d.server(response.substr(stop));
    EXPECT_EQ(d.records.size(), 1u);

    // A stream framed until close is counted too; one that ends early is not.
    Driver open;
    open.client(test::countedRequest("{}"));
    open.server("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" +
                test::messageStream("msg_3"));
    EXPECT_EQ(open.records.size(), 1u);
    Driver cut;
    cut.client(test::countedRequest("{}"));
    std::string partial = test::messageStream("msg_4");
    partial.resize(partial.find("event: message_stop"));
    cut.server(test::streamResponse(partial, "r"));
    EXPECT_TRUE(cut.records.empty());
    EXPECT_FALSE(cut.exchange.busy());
}

// The connection may be lost anywhere after the final usage event (the exchange is never told
// how the connection ended): the response is counted by then, once; lost before it, never.
TEST(Exchange, CountsAStreamOnceItsFinalEventHasArrivedWhereverTheConnectionIsLost) {
    const std::string codex =
        test::sseEvent("response.created", R"({"type":"response.created"})") +
        test::sseEvent(
            "response.completed",
            R"({"type":"response.completed","response":{"id":"resp_1","object":"response",)"
            R"("model":"gpt-x",)"
            R"("usage":{"input_tokens":30,"output_tokens":4}}})");
    const std::string messages = test::messageStream("msg_1");
    struct Case {
        const char* name;
        std::string body;
        std::string finalEvent;  // the response is lost right after this text, or inside it
        bool inside;
        bool counted;
    };
    const Case cases[] = {
        {"messages, after message_stop", messages, "{\"type\":\"message_stop\"}\n\n", false, true},
        {"codex, after response.completed", codex, "}}}\n\n", false, true},
        {"messages, inside message_stop", messages, "\"message_stop\"}", true, false},
        {"codex, inside response.completed", codex, "\"output_tokens\":4", true, false},
    };
    // The offset in a chunked response's bytes of the body's byte `at`.
    auto onWire = [](const std::string& response, std::size_t at) {
        std::size_t pos = response.find("\r\n\r\n") + 4;
        for (;;) {
            const std::size_t line = response.find("\r\n", pos);
            const std::size_t size = std::stoul(response.substr(pos, line - pos), nullptr, 16);
            pos = line + 2;
            if (at <= size) return pos + at;
            at -= size;
            pos += size + 2;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t cut = c.body.rfind(c.finalEvent);
        ASSERT_NE(cut, std::string::npos);
        cut += c.inside ? c.finalEvent.size() / 2 : c.finalEvent.size();
        // One chunk per body, so that the loss also leaves that chunk's end and the last chunk
        // unread; and the same with many small chunks.
        for (std::size_t chunk : {c.body.size(), std::size_t{16}}) {
            const std::string response = test::streamResponse(c.body, "req_1", chunk);
            const std::size_t at = onWire(response, cut);
            Driver d;
            d.client(test::countedRequest("{}"));
            d.server(response.substr(0, at));
            EXPECT_EQ(d.records.size(), c.counted ? 1u : 0u) << chunk;
            // Whatever still comes adds no second record.
            d.server(response.substr(at));
            EXPECT_EQ(d.records.size(), 1u);
        }
    }
}

// A server may compress a counted response although identity was asked for: gzip and deflate
// are decoded for reading (the bytes shown are never changed: the exchange only reads them),
// anything else, a broken coding or a decoded body past the bound is not counted.
TEST(Exchange, ReadsGzipAndDeflateResponsesDecodedWithinABound) {
    const std::string json = test::messageJSON("msg_1");
    const std::string stream = test::messageStream("msg_1", 40);
    auto compressed = [](const std::string& body, bool zlib = false) {
        std::string all;
        for (const auto& p : test::TestUpstream::compressed({body}, zlib)) all += p;
        return all;
    };
    auto streamIn = [](const std::string& coding, const std::string& body) {
        return "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
               "Content-Type: text/event-stream\r\nContent-Encoding: " +
               coding + "\r\nTransfer-Encoding: chunked\r\nrequest-id: req_1\r\n\r\n" +
               test::chunked(body, 50);
    };
    auto jsonIn = [](const std::string& coding, const std::string& body) {
        return test::jsonResponse(body, "req_1", "Content-Encoding: " + coding + "\r\n");
    };
    std::string corrupt = compressed(stream);
    for (std::size_t i = 30; i < 60; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x55);
    const std::string bomb = compressed(std::string(ResponseUsage::largestHeld + 1, ' ') + json);
    struct Case {
        const char* name;
        std::string response;
        bool counted;
        bool logged;
    };
    const Case cases[] = {
        {"gzip JSON", jsonIn("gzip", compressed(json)), true, false},
        {"GZIP stream", streamIn("GZIP", compressed(stream)), true, false},
        {"x-gzip JSON", jsonIn("x-gzip", compressed(json)), true, false},
        {"deflate stream", streamIn("deflate", compressed(stream, true)), true, false},
        {"gzip stream followed by junk", streamIn("gzip", compressed(stream) + "junk"), true,
         false},
        {"br", jsonIn("br", compressed(json)), false, false},
        {"two codings", jsonIn("gzip, gzip", compressed(compressed(json))), false, false},
        {"says gzip, is plain", jsonIn("gzip", json), false, true},
        {"corrupt stream", streamIn("gzip", corrupt), false, true},
        {"decoded past the bound", jsonIn("gzip", bomb), false, true},
        {"plain past the bound",
         test::jsonResponse(std::string(ResponseUsage::largestHeld + 1, ' ') + json, "req_1"),
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        Log::Capture capture([&](std::string_view line) { log.emplace_back(line); });
        // Whole, and in pieces of 7 bytes.
        for (std::size_t step : {c.response.size(), std::size_t{7}}) {
            if (step == 7 && c.response.size() > 1'000'000) continue;
            Driver d;
            d.client(test::countedRequest("{}"));
            for (std::size_t at = 0; at < c.response.size(); at += step)
                d.server(std::string_view(c.response).substr(at, step));
            if (c.counted) {
                EXPECT_EQ(d.records,
                          (std::vector<Record>{test::messageRecord("msg_1", "req_1", kDate)}));
            } else {
                EXPECT_TRUE(d.records.empty());
            }
            EXPECT_FALSE(d.exchange.busy());
            EXPECT_FALSE(d.exchange.piped());
        }
        if (c.logged) {
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log[0].rfind("quillmeter proxy: a response was not counted because ", 0), 0u)
                << log[0];
            EXPECT_NE(log[0].find("(request-id req_1)"), std::string::npos) << log[0];
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

// What the proxy's stall limit goes by: from a forwarded request's head to the end of its
// response, and never while idle between requests or after giving up.
TEST(Exchange, AwaitsAResponseFromItsRequestToItsEnd) {
    const std::string response = test::streamResponse(test::messageStream("msg_1"), "r");
    const std::size_t headEnd = response.find("\r\n\r\n") + 4;
    Driver d;
    struct Step {
        const char* name;
        std::function<void()> act;
        bool awaiting;
    };
    const Step steps[] = {
        {"fresh", [] {}, false},
        {"request head held back", [&] { d.client("GET /v1/models HTTP/1.1\r\n"); }, false},
        {"uncounted request sent", [&] { d.client("\r\n"); }, true},
        {"its response", [&] { d.server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }, false},
        {"counted request sent", [&] { d.client(test::countedRequest("{}")); }, true},
        {"part of the head", [&] { d.server(response.substr(0, 20)); }, true},
        {"the body under way", [&] { d.server(response.substr(20, headEnd + 50 - 20)); }, true},
        {"the end", [&] { d.server(response.substr(headEnd + 50)); }, false},
        {"a request then a protocol switch",
         [&] {
             d.client("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
             d.server("HTTP/1.1 101 Switching Protocols\r\n\r\n");
         },
         false},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(d.exchange.awaitingResponse(), step.awaiting) << step.name;
    }
}

TEST(Exchange, GivesUpOnUntrustworthyResponses) {
    const std::string cases[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
        "HTTP/1.1 OK\r\n\r\n",
        "HTTP/2 200\r\n\r\n",
        "HTTP/1.1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",  // unasked
        "HTTP/1.1 200 OK\r\n" + std::string(Exchange::kLargestHead, 'x'),
    };
    for (const std::string& response : cases) {
        SCOPED_TRACE(response.substr(0, 60));
        Driver d;
        const std::string next = test::countedRequest("{}");
        d.client(test::countedRequest("{}") + next.substr(0, 30));
        EXPECT_TRUE(d.exchange.busy());
        d.server(response);
        EXPECT_TRUE(d.exchange.piped());
        EXPECT_FALSE(d.exchange.busy());
        // From now on client bytes pass unchanged, even a counted request's; the start of a
        // head held back when the server side gave up is released first.
        d.client(next.substr(30));
        d.server(test::jsonResponse(test::messageJSON("m"), "r"));
        EXPECT_EQ(d.toServer, test::countedRequestForwarded("{}") + test::countedRequest("{}"));
        EXPECT_TRUE(d.records.empty());
    }
    // Fifteen digits are a length like any other.
    Driver d;
    d.client(test::countedRequest("{}"));
    d.server("HTTP/1.1 200 OK\r\nContent-Length: 000000000000002\r\n\r\n{}");
    EXPECT_FALSE(d.exchange.piped());
}

TEST(Exchange, GivesUpOnUntrustworthyRequestsAndForwardsEveryByte) {
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    const std::string cases[] = {
        "GET /v1/models\r\n\r\n",
        "GET  /v1/models  HTTP/2\r\n\r\n",
        "GET / HTTP/1.1 extra\r\n\r\n",
        "POST /v1/messages HTTP/1.1\r\nAccept-Encoding: gzip\r\nContent-Length: 2\r\n"
        "Transfer-Encoding: chunked\r\n\r\n{}",
        "POST /v1/messages HTTP/1.1\r\nAccept-Encoding: gzip\r\nContent-Length: x\r\n\r\n",
        "POST /v1/messages HTTP/1.1\r\nBad Header: 1\r\n\r\nbody",
        "POST /v1/messages HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;\r\nhello\r\nQ\r\n",
        "POST /v1/messages HTTP/1.1\r\n" + std::string(Exchange::kLargestHead, 'h'),
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(request.substr(0, 60));
        for (std::size_t step : {request.size(), std::size_t{7}, std::size_t{65536}}) {
            Driver d;
            for (std::size_t at = 0; at < request.size(); at += step) {
                d.client(request.substr(at, step));
            }
            d.client(test::countedRequest("{}"));
            EXPECT_EQ(d.toServer, request + test::countedRequest("{}"));
            EXPECT_TRUE(d.exchange.piped());
        }
    }
    // A well-formed chunked request body passes and the next request is read again.
    Driver d;
    d.client("POST /v1/files HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
             test::countedRequest("{}"));
    EXPECT_EQ(d.toServer, "POST /v1/files HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                              test::countedRequestForwarded("{}"));
    EXPECT_FALSE(d.exchange.piped());
}

TEST(Exchange, InvalidUTF8InHeaderValuesStillGivesAnEncodableRecord) {
    Driver d;
    d.client(test::countedRequest("{}"));
    d.server(test::jsonResponse(test::messageJSON("msg_1"), "req_\xff\xfe"));
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.records[0].requestId, "req_\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(d.records[0].encoded().ok());
}

}  // namespace
}  // namespace quillmeter
