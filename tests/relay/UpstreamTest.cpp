#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "net/Anchors.h"
#include "platform/Log.h"
#include "relay/Upstream.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::TestCA;
using test::TestUpstream;
using testing::ElementsAre;
using testing::HasSubstr;
using Response = TestUpstream::Response;
using Headers = Upstream::Headers;

// Everything one transfer handed to its callbacks, in the order it happened.
struct Outcome {
    std::vector<std::string> calls;  // "head", "chunk", "record", "end"
    int status = 0;
    Headers headers;
    std::string body;
    std::vector<Record> records;
    std::vector<std::string> log;
    bool complete = false;  // what onEnd said

    std::size_t count(const std::string& call) const {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

std::string join(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
}

const std::string kCodexStream =
    "event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{"
    "\"id\":\"resp_1\",\"object\":\"response\",\"model\":\"gpt-x\",\"usage\":{"
    "\"input_tokens\":30,\"output_tokens\":4,\"input_tokens_details\":{\"cached_tokens\":"
    "10}}}}\n\n";

const std::string kMessageJSON =
    R"({"id":"msg_json","type":"message","model":"claude-json","content":[],)"
    R"("usage":{"input_tokens":7,"output_tokens":9,"cache_read_input_tokens":2}})";

class UpstreamTest : public testing::Test {
  protected:
    // Runs one transfer to completion and collects what the callbacks saw, then lets the
    // transfer go (which joins its thread).
    Outcome run(const Settings& settings, const std::string& method, const Route& route,
                Headers headers = {}, std::string body = "") {
        struct Shared {
            std::mutex mutex;
            std::condition_variable done;
            Outcome outcome;
            bool ended = false;
        };
        auto shared = std::make_shared<Shared>();
        Log::Capture capture([shared](std::string_view line) {
            std::lock_guard lock(shared->mutex);
            shared->outcome.log.emplace_back(line);
        });
        auto upstream =
            Upstream::create(settings, method, route, std::move(headers), std::move(body));
        {
            upstream->onHead = [shared](int status, Headers h) {
                std::lock_guard lock(shared->mutex);
                shared->outcome.calls.push_back("head");
                shared->outcome.status = status;
                shared->outcome.headers = std::move(h);
            };
            upstream->onChunk = [shared](std::string_view bytes) {
                std::lock_guard lock(shared->mutex);
                shared->outcome.calls.push_back("chunk");
                shared->outcome.body += bytes;
                return true;
            };
            upstream->onRecord = [shared](Record r) {
                std::lock_guard lock(shared->mutex);
                shared->outcome.calls.push_back("record");
                shared->outcome.records.push_back(std::move(r));
            };
            upstream->onEnd = [shared](bool complete) {
                std::lock_guard lock(shared->mutex);
                shared->outcome.complete = complete;
                shared->outcome.calls.push_back("end");
                shared->ended = true;
                shared->done.notify_all();
            };
            upstream->start();
        }
        {
            std::unique_lock lock(shared->mutex);
            EXPECT_TRUE(shared->done.wait_for(lock, std::chrono::seconds(20), [&] {
                return shared->ended;
            })) << "no onEnd";
        }
        upstream.reset();
        return shared->outcome;
    }

    Outcome run(const std::string& method, const std::string& target, Headers headers = {},
                std::string body = "") {
        auto route = Route::resolve(method, target);
        EXPECT_TRUE(route.has_value()) << target;
        return run(settings, method, *route, std::move(headers), std::move(body));
    }

    // Callbacks in the promised order: head at most once, chunks, record at most once, end last.
    static void expectOrder(const Outcome& o) {
        ASSERT_EQ(o.count("end"), 1u);
        EXPECT_EQ(o.calls.back(), "end");
        EXPECT_LE(o.count("head"), 1u);
        EXPECT_LE(o.count("record"), 1u);
        auto first = [&](const std::string& call) {
            return std::find(o.calls.begin(), o.calls.end(), call) - o.calls.begin();
        };
        auto last = [&](const std::string& call) {
            auto it = std::find(o.calls.rbegin(), o.calls.rend(), call);
            return it == o.calls.rend() ? -1 : o.calls.rend() - it - 1;
        };
        if (o.count("chunk") > 0) {
            EXPECT_LT(first("head"), first("chunk"));
        }
        if (o.count("record") > 0) {
            EXPECT_GT(first("record"), last("chunk"));
        }
    }

    TestCA ca;
    test::TempDir dir;
    TestUpstream server{ca};
    Settings settings = server.settings(dir.path());
};

TEST_F(UpstreamTest, CountedStatus200ResponsesYieldOneRecordAfterTheLastChunk) {
    const std::string& codexStream = kCodexStream;
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        Response response;
        Record expected;
    };
    auto record = [](const char* id, const char* model, int in, int out, int cacheRead) {
        return Record(MessageUsage{id, model, Usage{in, out, cacheRead, 0}}, "req_1",
                      "Tue, 15 Dec 2026 10:00:00 GMT");
    };
    Response stream =
        Response::eventStream(TestUpstream::messagesStream("msg_s", "claude-s", 11, 250));
    Response json = Response::json(kMessageJSON);
    json.body = {kMessageJSON.substr(0, 20), kMessageJSON.substr(20)};
    Response codex = Response::eventStream({codexStream.substr(0, 50), codexStream.substr(50)});
    Response charset =
        Response::eventStream(TestUpstream::messagesStream("msg_c", "claude-c", 1, 2));
    charset.headers = {{"content-type", "text/event-stream;charset=UTF-8"}};
    const Case cases[] = {
        {"messages stream", "POST", "/v1/messages?beta=true", stream,
         record("msg_s", "claude-s", 11, 250, 0)},
        {"messages json", "POST", "/v1/messages", json, record("msg_json", "claude-json", 7, 9, 2)},
        {"codex stream", "POST", "/chatgpt/codex/responses", codex,
         record("resp_1", "gpt-x", 20, 4, 10)},
        {"charset parameter", "POST", "/v1/messages", charset,
         record("msg_c", "claude-c", 1, 2, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = c.response;
        r.headers.push_back({"request-id", "req_1"});
        r.headers.push_back({"Date", "Tue, 15 Dec 2026 10:00:00 GMT"});
        server.respond(r);
        Outcome o = run(c.method, c.target);
        expectOrder(o);
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, join(c.response.body));
        ASSERT_EQ(o.records.size(), 1u);
        EXPECT_EQ(o.records[0], c.expected);
        EXPECT_TRUE(o.log.empty());
        EXPECT_TRUE(o.complete);
    }
    EXPECT_EQ(server.received().at(2).target, "/backend-api/codex/responses");
}

TEST_F(UpstreamTest, ErrorStatusesAndUncountedRoutesAreRelayedInFullWithoutRecord) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        bool stream;
    };
    const Case cases[] = {
        {"POST", "/v1/messages", 429, true},
        {"POST", "/v1/messages", 500, true},
        {"POST", "/v1/messages", 429, false},
        {"POST", "/v1/messages", 201, false},
        {"GET", "/v1/messages", 200, false},
        {"POST", "/v1/messages/count_tokens", 200, false},
        {"GET", "/chatgpt/codex/responses", 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + std::to_string(c.status));
        Response r =
            c.stream ? Response::eventStream(TestUpstream::messagesStream("m", "x", 1, 2), c.status)
                     : Response::json(kMessageJSON, c.status);
        server.respond(r);
        Outcome o = run(c.method, c.target);
        expectOrder(o);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.body, join(r.body));
        EXPECT_TRUE(o.records.empty());
        EXPECT_TRUE(o.log.empty());
    }
}

TEST_F(UpstreamTest, RequestHeadersLoseHopByHopNamesAndKeepOrderAndRepeats) {
    server.respond(Response::json("{}"));
    Headers sent = {
        {"Host", "127.0.0.1:7777"},
        {"X-First", "1"},
        {"CONTENT-LENGTH", "999"},
        {"connection", "keep-alive"},
        {"Accept-Encoding", "client-only"},
        {"te", "trailers"},
        {"X-Repeat", "a"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Connection", "keep-alive"},
        {"Upgrade", "h2c"},
        {"Trailer", "X"},
        {"x-repeat", "b"},
        {"Transfer-Encoding", "chunked"},
        {"Content-Type", "application/json"},
        {"X-Empty", ""},
        {"Bad Name", "dropped"},
        {"X-Injected", "a\r\nEvil: 1"},
        {"X-Last", "z"},
    };
    Outcome o = run("POST", "/v1/messages", sent, "{\"a\":1}");
    expectOrder(o);
    ASSERT_EQ(server.received().size(), 1u);
    const TestUpstream::Request got = server.received()[0];
    EXPECT_EQ(got.body, "{\"a\":1}");
    EXPECT_EQ(got.header("host"), "api.anthropic.com");
    EXPECT_EQ(got.header("content-length"), "7");
    EXPECT_NE(got.header("accept-encoding"), "client-only");
    for (const char* gone : {"connection", "te", "keep-alive", "proxy-connection", "upgrade",
                             "trailer", "transfer-encoding", "evil", "x-injected"}) {
        EXPECT_FALSE(got.header(gone).has_value()) << gone;
    }
    EXPECT_THAT(got.head, testing::Not(HasSubstr("Bad Name")));
    Headers forwarded;
    for (const auto& h : got.headers) {
        if (h.first.starts_with("X-") || h.first.starts_with("x-") || h.first == "Content-Type") {
            forwarded.push_back(h);
        }
    }
    EXPECT_EQ(forwarded, (Headers{{"X-First", "1"},
                                  {"X-Repeat", "a"},
                                  {"x-repeat", "b"},
                                  {"Content-Type", "application/json"},
                                  {"X-Empty", ""},
                                  {"X-Last", "z"}}));
}

TEST_F(UpstreamTest, ResponseHeadersLoseDroppedNamesAndKeepOrderAndRepeats) {
    Response r = Response::eventStream({"data: x\n\n"});
    r.headers = {{"Content-Type", "text/plain"},
                 {"Connection", "keep-alive"},
                 {"Set-Cookie", "a=1"},
                 {"Keep-Alive", "timeout=5"},
                 {"Trailer", "X"},
                 {"Upgrade", "h2"},
                 {"set-cookie", "b=2"},
                 {"request-id", "req_9"}};
    r.gzip = true;
    server.respond(r);
    Outcome o = run("GET", "/v1/models");
    expectOrder(o);
    EXPECT_EQ(o.headers, (Headers{{"Content-Type", "text/plain"},
                                  {"Set-Cookie", "a=1"},
                                  {"set-cookie", "b=2"},
                                  {"request-id", "req_9"}}));
}

TEST_F(UpstreamTest, GzipBodiesArriveDecodedAndAreCounted) {
    for (auto framing :
         {Response::Framing::chunked, Response::Framing::length, Response::Framing::close}) {
        Response r =
            Response::eventStream(TestUpstream::messagesStream("msg_gz", "claude-gz", 3, 40, 50));
        r.gzip = true;
        r.framing = framing;
        server.respond(r);
        Outcome o = run("POST", "/v1/messages");
        expectOrder(o);
        EXPECT_EQ(o.body, join(r.body));
        for (const auto& [name, value] : o.headers) {
            EXPECT_NE(name, "Content-Encoding");
            EXPECT_NE(name, "Content-Length");
            EXPECT_NE(name, "Transfer-Encoding");
        }
        ASSERT_EQ(o.records.size(), 1u);
        EXPECT_EQ(o.records[0].outputTokens, 40);
        EXPECT_EQ(o.records[0].requestId, std::nullopt);
    }
}

TEST_F(UpstreamTest, RefusesServersThatDoNotChainToTheAnchorsForTheHost) {
    TestCA other("Some Other Root");
    TestUpstream foreign(other);
    TestUpstream wrongName(ca, {"example.com", "127.0.0.1"});
    // Even a root that the system's store would trust does not count.
    test::TempDir system;
    system.write("roots.pem", other.certificatePEM());
    setenv("SSL_CERT_FILE", (system / "roots.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", system.path().c_str(), 1);
    for (TestUpstream* s : {&foreign, &wrongName}) {
        s->respond(Response::json(kMessageJSON));
        Settings pointed = settings;
        pointed.upstreamPort = s->port();
        Outcome o = run(pointed, "POST", *Route::resolve("POST", "/v1/messages"));
        EXPECT_THAT(o.calls, ElementsAre("end"));
        ASSERT_EQ(o.log.size(), 1u);
        EXPECT_THAT(o.log[0], testing::StartsWith("quillmeter upstream: "));
        EXPECT_TRUE(s->received().empty());
    }
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}

TEST_F(UpstreamTest, RefusesHostsOutsideTheRouteTableAndMissingAnchors) {
    server.respond(Response::json(kMessageJSON));
    Outcome foreignHost = run(settings, "GET", Route{"example.com", "/", false});
    EXPECT_THAT(foreignHost.calls, ElementsAre("end"));
    EXPECT_THAT(foreignHost.log, ElementsAre("quillmeter upstream: refusing host example.com"));

    test::TempDir empty;
    Settings noAnchors = settings;
    noAnchors.resources = empty.path();
    Outcome missing = run(noAnchors, "GET", *Route::resolve("GET", "/"));
    EXPECT_THAT(missing.calls, ElementsAre("end"));
    ASSERT_EQ(missing.log.size(), 1u);
    EXPECT_THAT(missing.log[0], testing::StartsWith("quillmeter upstream: gts-root-r1.der: "));
    EXPECT_TRUE(server.received().empty());
}

TEST(AnchorsTest, NamesTheFileThatIsMissingOrNotACertificate) {
    TestCA ca;
    test::TempDir dir;
    ca.writeAnchors(dir.path());
    EXPECT_EQ(Anchors::load(dir.path()).value()->certificates().size(), 4u);
    std::filesystem::remove(dir / "gts-root-r3.der");
    EXPECT_THAT(Anchors::load(dir.path()).error().description,
                testing::StartsWith("gts-root-r3.der: "));
    dir.write("gts-root-r3.der", ca.certificateDER() + "x");
    EXPECT_THAT(Anchors::load(dir.path()).error().description,
                testing::StartsWith("gts-root-r3.der: not a DER certificate"));
    EXPECT_TRUE(Anchors::load(QUILLMETER_TEST_BUNDLE "/share/quillmeter").ok());
}

TEST_F(UpstreamTest, NeverGoesThroughAProxyFromTheEnvironment) {
    server.respond(Response::json(kMessageJSON));
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
    setenv("NO_PROXY", "", 1);
    Outcome o = run("POST", "/v1/messages");
    for (const char* name : names) unsetenv(name);
    unsetenv("NO_PROXY");
    EXPECT_TRUE(o.log.empty());
    EXPECT_EQ(o.records.size(), 1u);
}

TEST_F(UpstreamTest, EmptyBodyIsSentAsNoBody) {
    server.respond(Response::json("{}"));
    for (const char* method : {"POST", "GET", "DELETE"}) {
        Outcome o = run(method, "/v1/messages", {{"Content-Length", "0"}}, "");
        expectOrder(o);
        const TestUpstream::Request got = server.received().back();
        EXPECT_EQ(got.method, method);
        EXPECT_TRUE(got.body.empty());
        EXPECT_EQ(got.header("content-length").value_or("0"), "0") << method;
        EXPECT_FALSE(got.header("transfer-encoding").has_value()) << method;
        EXPECT_FALSE(got.header("content-type").has_value()) << method;
        EXPECT_FALSE(got.header("expect").has_value()) << method;
    }
}

TEST_F(UpstreamTest, LargeBodiesGoOutWhole) {
    server.respond(Response::json("{}"));
    std::string body(3 << 20, 'b');
    Outcome o = run("POST", "/v1/messages", {{"Content-Type", "application/json"}}, body);
    expectOrder(o);
    EXPECT_EQ(server.received().back().body, body);
    EXPECT_FALSE(server.received().back().header("expect").has_value());
}

TEST_F(UpstreamTest, RecordTextsAreValidUTF8WhateverTheHeaderBytes) {
    Response r = Response::json(kMessageJSON);
    r.headers.push_back({"request-id", "req_\xFF\xFE"});
    r.headers.push_back({"date", "Tue, 15 Dec 2026 10:00:00 GMT\xC3"});
    server.respond(r);
    Outcome o = run("POST", "/v1/messages");
    ASSERT_EQ(o.records.size(), 1u);
    EXPECT_EQ(o.records[0].requestId, "req_\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(o.records[0].date, "Tue, 15 Dec 2026 10:00:00 GMT\xEF\xBF\xBD");
    EXPECT_TRUE(o.records[0].encoded().ok());
    // The client still gets the bytes the server sent.
    EXPECT_THAT(o.headers, testing::Contains(
                               std::pair<std::string, std::string>{"request-id", "req_\xFF\xFE"}));
}

TEST_F(UpstreamTest, SlowBodiesAreDeliveredPieceByPiece) {
    Response r = Response::eventStream(TestUpstream::messagesStream("msg_slow", "claude", 1, 2));
    r.pause = std::chrono::milliseconds(40);
    server.respond(r);
    Outcome o = run("POST", "/v1/messages");
    expectOrder(o);
    EXPECT_GE(o.count("chunk"), r.body.size());
    EXPECT_EQ(o.body, join(r.body));
    EXPECT_EQ(o.records.size(), 1u);
}

// A server that keeps its connection open sends nothing after the body, so the body's last
// records, read ahead with the ones before them in one read from the socket, must be taken
// without waiting for the socket: else the transfer would sit until the idle limit.
TEST_F(UpstreamTest, BodiesEndWithoutWaitingForAServerThatKeepsTheConnection) {
    for (auto framing : {Response::Framing::length, Response::Framing::chunked}) {
        SCOPED_TRACE(framing == Response::Framing::length ? "length" : "chunked");
        Response r =
            Response::eventStream(TestUpstream::messagesStream("msg_kept", "claude", 3, 5, 300));
        r.body.push_back(std::string(100'000, ':') + "\n\n");  // a comment: several records
        r.framing = framing;
        r.keepOpen = true;
        server.respond(r);
        Outcome o = run("POST", "/v1/messages");
        expectOrder(o);
        EXPECT_TRUE(o.complete);
        EXPECT_EQ(o.body, join(r.body));
        EXPECT_EQ(o.records.size(), 1u);
    }
}

// Whatever the server sends, the transfer ends once, with what was delivered and no record
// from a broken body.
TEST_F(UpstreamTest, MalformedOrCutResponsesEndWithoutRecord) {
    const std::string events = join(TestUpstream::messagesStream("msg_cut", "claude", 1, 2));
    struct Case {
        const char* name;
        Response response;
        int status;  // 0: no head
        bool logged;
    };
    auto raw = [](std::string bytes) {
        Response r;
        r.raw = std::move(bytes);
        return r;
    };
    auto cut = [&](Response::Framing framing, std::size_t at) {
        Response r = Response::eventStream({events.substr(0, 200), events.substr(200)});
        r.framing = framing;
        r.cutAfter = at;
        return r;
    };
    Response badGzip =
        raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\nnot gzip!!");
    const Case cases[] = {
        {"not http", raw("hello there\r\n\r\n"), 0, true},
        {"head cut", raw("HTTP/1.1 200 OK\r\nContent-Ty"), 0, true},
        {"bad status line", raw("HTTP/1.1 abc\r\n\r\n"), 0, true},
        {"length cut", cut(Response::Framing::length, 300), 200, true},
        {"chunked cut in a chunk", cut(Response::Framing::chunked, 100), 200, true},
        {"bad chunk size",
         raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
             "\r\nzz\r\n" +
             events + "\r\n0\r\n\r\n"),
         200, true},
        {"bad gzip", badGzip, 200, true},
        {"unterminated stream",
         Response::eventStream({events.substr(0, events.find("event: message_stop"))}), 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond(c.response);
        Outcome o = run("POST", "/v1/messages");
        expectOrder(o);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.count("head"), c.status != 0 ? 1u : 0u);
        EXPECT_TRUE(o.records.empty());
        EXPECT_EQ(o.log.size(), c.logged ? 1u : 0u);
        EXPECT_EQ(o.complete, !c.logged);
        for (const auto& line : o.log)
            EXPECT_THAT(line, testing::StartsWith("quillmeter upstream: "));
    }
}

// An event stream whose connection is lost after its final usage event has delivered the whole
// count: it is counted once, though the transfer fails; one lost before that event is not.
TEST_F(UpstreamTest, StreamsCutAfterTheirFinalUsageEventAreCountedOnce) {
    const std::string messages = join(TestUpstream::messagesStream("msg_cut", "claude", 1, 2));
    struct Case {
        const char* name;
        const char* target;
        std::string body;
        Response::Framing framing;
        std::size_t cutAfter;  // body bytes on the wire, framing included
        bool counted;
    };
    auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return std::string(size) + data + "\r\n";
    };
    const std::string beforeStop = messages.substr(0, messages.find("event: message_stop"));
    const std::string beforeCompleted =
        kCodexStream.substr(0, kCodexStream.find("event: response.completed"));
    const Case cases[] = {
        {"codex, last chunk missing", "/chatgpt/codex/responses", kCodexStream,
         Response::Framing::chunked, chunk(kCodexStream).size(), true},
        {"codex, length cut after the event", "/chatgpt/codex/responses", kCodexStream + "tail",
         Response::Framing::length, kCodexStream.size(), true},
        {"codex, cut inside the final event", "/chatgpt/codex/responses", kCodexStream,
         Response::Framing::length, kCodexStream.size() - 10, false},
        {"codex, cut before the final event", "/chatgpt/codex/responses", kCodexStream,
         Response::Framing::length, beforeCompleted.size(), false},
        {"messages, last chunk missing", "/v1/messages", messages, Response::Framing::chunked,
         chunk(messages).size(), true},
        {"messages, cut before message_stop", "/v1/messages", messages, Response::Framing::chunked,
         chunk(messages).size() - (messages.size() - beforeStop.size()) - 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = Response::eventStream({c.body});
        r.framing = c.framing;
        r.cutAfter = c.cutAfter;
        server.respond(r);
        Outcome o = run("POST", c.target);
        expectOrder(o);
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.records.size(), c.counted ? 1u : 0u);
        EXPECT_FALSE(o.complete);
        ASSERT_EQ(o.log.size(), 1u);
        EXPECT_THAT(o.log[0], testing::StartsWith("quillmeter upstream: "));
    }
}

TEST_F(UpstreamTest, InterimResponsesAreSkippedAndCloseDelimitedBodiesCount) {
    server.respond([](const TestUpstream::Request&) {
        Response r;
        r.raw =
            "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nrequest-id: req_2\r\n\r\n" +
            kMessageJSON;
        return r;
    });
    Outcome o = run("POST", "/v1/messages");
    expectOrder(o);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.headers, (Headers{{"Content-Type", "application/json"}, {"request-id", "req_2"}}));
    EXPECT_EQ(o.body, kMessageJSON);
    ASSERT_EQ(o.records.size(), 1u);
    EXPECT_EQ(o.records[0].requestId, "req_2");
}

}  // namespace
}  // namespace quillmeter
