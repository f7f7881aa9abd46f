#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "attest/KeyStore.h"
#include "net/Anchors.h"
#include "platform/SerialQueue.h"
#include "proxy/Proxy.h"
#include "proxy/ProxyIdentity.h"
#include "relay/Relay.h"
#include "relay/RelayFixture.h"
#include "support/EchoServer.h"
#include "support/Program.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"
#include "usage/Record.h"

namespace quillmeter {
namespace {

using test::EchoServer;
using test::TestClient;
using test::TestUpstream;

class RelayTest : public test::RelayFixture {
  protected:
    void SetUp() override {
        RelayFixture::SetUp();
        trust_ = ProxyIdentity::file(dir_ / "data").string();
    }

    static std::string body(const std::string& response) {
        auto at = response.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : response.substr(at + 4);
    }

    std::string trust_;
};

const std::string kCodexBody = R"({"model":"gpt-5","input":"hi","stream":true})";

std::string codexRequest(const std::string& target = "/chatgpt/codex/responses") {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1:7777\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(kCodexBody.size()) + "\r\n\r\n" + kCodexBody;
}

std::vector<std::string> completedStream() {
    return {
        "event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":"
        "\"resp_1\",\"object\":\"response\",\"model\":\"gpt-5\",\"usage\":{\"input_tokens\":100,"
        "\"output_tokens\":7,\"input_tokens_details\":{\"cached_tokens\":40}}}}\n\n"};
}

TEST_F(RelayTest, ForwardsCodexRequestsAndRecordsTheirUsage) {
    upstream_.respond(TestUpstream::Response::eventStream(completedStream()));
    auto relay = start();
    std::string request = codexRequest();

    // Whole, in small pieces, and followed by a half-close: each forwarded exactly once.
    auto whole = TestClient::exchange(relay->listenPort(), request);
    int fd = TestClient::connectTo(relay->listenPort());
    for (std::size_t at = 0; at < request.size(); at += 7) {
        TestClient::sendAll(fd, request.substr(at, 7));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto pieces = TestClient::readAll(fd);
    ::close(fd);
    auto halfClosed = TestClient::exchange(relay->listenPort(), request, /*halfClose=*/true);

    std::string streamed = completedStream()[0] + completedStream()[1];
    for (const auto& response : {whole, pieces, halfClosed}) {
        ASSERT_TRUE(response);
        EXPECT_EQ(response->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *response;
        EXPECT_NE(response->find("\r\nConnection: close\r\n\r\n"), std::string::npos);
        EXPECT_EQ(response->find("Content-Length"), std::string::npos);
        EXPECT_EQ(body(*response), streamed);
    }
    ASSERT_EQ(upstream_.received().size(), 3u);
    EXPECT_EQ(upstream_.received()[0].target, "/backend-api/codex/responses");
    EXPECT_EQ(upstream_.received()[1].body, kCodexBody);
    ASSERT_TRUE(settles(*relay));
    auto got = records();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].msgId, "resp_1");
    EXPECT_EQ(got[0].inputTokens, 60);
    EXPECT_EQ(got[0].cacheReadInputTokens, 40);
}

// The answer to the client is delimited by the end of the connection, so a cut upstream must
// end it differently: curl, as Codex's HTTP stack does, reports the reset as an error, and a
// whole answer still ends cleanly with the same bytes as before.
TEST_F(RelayTest, AnUpstreamCutAfterTheHeadIsACutForTheClientToo) {
    const std::vector<std::string> stream = completedStream();
    const std::string whole = stream[0] + stream[1];
    struct Case {
        const char* name;
        TestUpstream::Response::Framing framing;
        std::optional<std::size_t> cutAfter;  // body bytes on the wire
        std::size_t delivered;                // body bytes the client gets
        bool counted;
    };
    using Framing = TestUpstream::Response::Framing;
    // One chunk on the wire (RFC 9112 section 7.1).
    auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return std::strlen(size) + data.size() + 2;
    };
    const Case cases[] = {
        {"whole, by length", Framing::length, std::nullopt, whole.size(), true},
        {"whole, chunked", Framing::chunked, std::nullopt, whole.size(), true},
        {"cut inside the length", Framing::length, 60, 60, false},
        {"cut before the last chunk", Framing::chunked, chunk(stream[0]), stream[0].size(), false},
        // Counted, since the usage came whole, but cut for the client all the same.
        {"cut after the final event", Framing::chunked, chunk(stream[0]) + chunk(stream[1]),
         whole.size(), true},
    };
    auto relay = start(false);
    std::size_t counted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = TestUpstream::Response::eventStream(stream);
        response.framing = c.framing;
        response.cutAfter = c.cutAfter;
        upstream_.respond(response);
        const std::string out = (dir_ / "curl.out").string();
        const std::string command =
            "curl -sS --noproxy '*' -o '" + out +
            "' -H 'content-type: application/json' -d '{}' http://127.0.0.1:" +
            std::to_string(relay->listenPort()) + "/chatgpt/codex/responses 2>/dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        if (c.cutAfter) {
            // 56: "Failure in receiving network data" (the reset).
            EXPECT_EQ(WEXITSTATUS(status), 56);
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        EXPECT_EQ(dir_.read("curl.out"), whole.substr(0, c.delivered));
        ASSERT_TRUE(settles(*relay));
        if (c.counted) ++counted;
        EXPECT_EQ(records().size(), counted);
    }
}

TEST_F(RelayTest, AbsoluteFormToTheRelayItselfIsServedAndToOthersTunnelled) {
    upstream_.respond(TestUpstream::Response::eventStream(completedStream()));
    EchoServer echo;
    auto relay = start();
    std::string port = std::to_string(relay->listenPort());
    for (std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
        auto response = TestClient::exchange(
            relay->listenPort(),
            codexRequest("http://" + host + ":" + port + "/chatgpt/codex/responses"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << host << *response;
    }
    // Another port: passed through to it in origin form, with "Connection: close".
    int fd = TestClient::connectTo(relay->listenPort());
    TestClient::sendAll(fd, "GET http://127.0.0.1:" + std::to_string(echo.port()) +
                                "/x HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    auto echoed = TestClient::readAll(fd);
    ::close(fd);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(settles(*relay));
}

TEST_F(RelayTest, RepliesAreByteExact) {
    const std::string badRequest =
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const std::string badGateway =
        "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const std::string headTooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: "
        "0\r\n\r\n";
    const std::string bodyTooLarge =
        "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    std::string endless = "POST /v1/messages HTTP/1.1\r\nX: ";
    endless.resize(Relay::headLimit + 1, 'x');
    auto relay = start();
    auto bare = start(/*withProxy=*/false);
    struct Case {
        Relay* relay;
        std::string request;
        std::string expected;
    } cases[] = {
        {relay.get(), "GET /chatgpt HTTP/1.1\r\nHost: x\r\n\r\n", badRequest},
        {relay.get(), "connect api.anthropic.com:443 HTTP/1.1\r\n\r\n", badRequest},
        {relay.get(), "POST /v1/messages HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\n\r\n",
         badRequest},
        {relay.get(), "GARBAGE\r\n\r\n", badRequest},
        // A head that never ends, and a body larger than any request needs.
        {relay.get(), endless, headTooLarge},
        {relay.get(),
         "POST /chatgpt/codex/responses HTTP/1.1\r\nContent-Length: " +
             std::to_string(Relay::bodyLimit + 1) + "\r\n\r\n{}",
         bodyTooLarge},
        {bare.get(),
         "CONNECT api.anthropic.com:443 HTTP/1.1\r\nHost: api.anthropic.com:443\r\n\r\n",
         badGateway},
        // The proxy's refusal for authorities it cannot use.
        {relay.get(), "CONNECT nocolon HTTP/1.1\r\n\r\n", std::string(Proxy::refusal)},
        {relay.get(), "CONNECT host: HTTP/1.1\r\n\r\n", std::string(Proxy::refusal)},
        {relay.get(), "CONNECT host:65536 HTTP/1.1\r\n\r\n", std::string(Proxy::refusal)},
    };
    for (const Case& c : cases) {
        auto response = TestClient::exchange(c.relay->listenPort(), c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(*response, c.expected) << c.request;
    }
    EXPECT_TRUE(upstream_.received().empty());
    EXPECT_TRUE(settles(*relay));
    EXPECT_TRUE(settles(*bare));
}

TEST_F(RelayTest, OnlyTheFirstOfTwoRequestsIsAnsweredAndClientAbortsAreCleanedUp) {
    upstream_.respond(TestUpstream::Response::eventStream(completedStream()));
    auto relay = start();
    auto response = TestClient::exchange(relay->listenPort(), codexRequest() + codexRequest());
    ASSERT_TRUE(response);
    EXPECT_EQ(upstream_.received().size(), 1u);

    // A client that leaves with half a head.
    int fd = TestClient::connectTo(relay->listenPort());
    TestClient::sendAll(fd, "POST /chatgpt/codex/resp");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(relay->openConnections(), 1);
    ::close(fd);
    EXPECT_TRUE(settles(*relay));
}

TEST_F(RelayTest, InterceptsTheClaudeHostAndCountsItsResponses) {
    auto stream = TestUpstream::Response::eventStream(
        TestUpstream::messagesStream("msg_7", "claude-x", 12, 345));
    stream.headers.push_back({"Date", "Wed, 16 Dec 2026 10:00:00 GMT"});
    stream.headers.push_back({"request-id", "req_1"});
    upstream_.respond(stream);
    auto relay = start();
    std::string request =
        "POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\nAccept-Encoding: gzip, br\r\n"
        "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    auto result = TestClient::overConnect(relay->listenPort(), "api.anthropic.com:443",
                                          "api.anthropic.com", trust_, request);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.greeting, Proxy::greeting);
    // Passed on as the server framed it: one chunk per event.
    for (const auto& piece : TestUpstream::messagesStream("msg_7", "claude-x", 12, 345)) {
        EXPECT_NE(result.response.find(piece), std::string::npos) << piece;
    }
    ASSERT_EQ(upstream_.received().size(), 1u);
    EXPECT_EQ(upstream_.received()[0].header("accept-encoding"), "identity");
    ASSERT_TRUE(settles(*relay));
    auto got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msgId, "msg_7");
    EXPECT_EQ(got[0].outputTokens, 345);
    EXPECT_EQ(got[0].date, "Wed, 16 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(got[0].requestId, "req_1");
}

TEST_F(RelayTest, OtherDestinationsAreTunnelledByteForByte) {
    EchoServer echo;
    auto relay = start();
    std::string authority = "127.0.0.1:" + std::to_string(echo.port());
    int fd = TestClient::connectTo(relay->listenPort());
    std::string payload("\x16\x03\x01 binary \x00\xff bytes", 20);
    // Bytes sent along with the head reach the destination after the greeting.
    TestClient::sendAll(fd, "CONNECT " + authority + " HTTP/1.1\r\n\r\n" + payload);
    auto greeting = TestClient::readExactly(fd, Proxy::greeting.size());
    ASSERT_TRUE(greeting);
    EXPECT_EQ(*greeting, Proxy::greeting);
    EXPECT_EQ(TestClient::readExactly(fd, payload.size()), payload);
    TestClient::sendAll(fd, "more");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(TestClient::readAll(fd), "more");
    ::close(fd);

    // The Claude host on another port, or in another letter case, is not intercepted.
    for (std::string other : {"API.ANTHROPIC.COM:443", "api.anthropic.com:8443"}) {
        auto response =
            TestClient::exchange(relay->listenPort(), "CONNECT " + other + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(*response, Proxy::refusal) << other;  // nothing listens there in the test
    }
    EXPECT_TRUE(settles(*relay));
}

TEST_F(RelayTest, TunnelTargetsThatAreNotPlainHostsOrLeadBackHereAreRefused) {
    EchoServer echo;
    auto relay = start();
    std::string echoPort = std::to_string(echo.port());
    std::string own = std::to_string(relay->listenPort());
    auto proxyPort = relay->proxyPort();
    ASSERT_TRUE(proxyPort);
    std::string intercepting = std::to_string(*proxyPort);
    using namespace std::string_literals;
    const std::string requests[] = {
        // An empty host would reach 127.0.0.1; a NUL would cut the name short.
        "CONNECT :" + echoPort + " HTTP/1.1\r\n\r\n",
        "CONNECT 127.0.0.1\0evil:"s + echoPort + " HTTP/1.1\r\n\r\n",
        "CONNECT 127.0.0.1\x01:" + echoPort + " HTTP/1.1\r\n\r\n",
        "CONNECT user@127.0.0.1:" + echoPort + " HTTP/1.1\r\n\r\n",
        "CONNECT [127.0.0.1]:" + echoPort + " HTTP/1.1\r\n\r\n",
        "GET http://user@127.0.0.1:" + echoPort + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET http://127.0.0.1\0evil:"s + echoPort + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
        // Back into the relay or the proxy's own listener, in any spelling of loopback.
        "CONNECT 127.0.0.1:" + own + " HTTP/1.1\r\n\r\n",
        "CONNECT LOCALHOST:" + own + " HTTP/1.1\r\n\r\n",
        "CONNECT 127.3.2.1:" + own + " HTTP/1.1\r\n\r\n",
        "CONNECT 2130706433:" + own + " HTTP/1.1\r\n\r\n",
        "CONNECT [::1]:" + own + " HTTP/1.1\r\n\r\n",
        "CONNECT [::ffff:127.0.0.1]:" + own + " HTTP/1.1\r\n\r\n",
        "CONNECT 127.0.0.1:" + intercepting + " HTTP/1.1\r\n\r\n",
        "CONNECT localhost:" + intercepting + " HTTP/1.1\r\n\r\n",
        "GET http://127.0.0.1:" + intercepting + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET http://[::ffff:127.0.0.1]:" + intercepting + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (const std::string& request : requests) {
        auto response = TestClient::exchange(relay->listenPort(), request);
        ASSERT_TRUE(response) << request;
        EXPECT_EQ(*response, Proxy::refusal) << request;
    }
    EXPECT_TRUE(settles(*relay));
}

TEST_F(RelayTest, ConnectionsOverTheLimitAreTurnedAwayUnread) {
    upstream_.respond(TestUpstream::Response::eventStream(completedStream()));
    auto relay = start(/*withProxy=*/true, /*maximumConnections=*/2);
    // Two clients that never finish their heads hold the relay's two places.
    int held[2];
    for (int& fd : held) {
        fd = TestClient::connectTo(relay->listenPort());
        ASSERT_TRUE(TestClient::sendAll(fd, "POST /chatgpt/codex/resp"));
    }
    ASSERT_TRUE(test::eventually([&] { return relay->openConnections() == 2; }));
    EXPECT_EQ(TestClient::exchange(relay->listenPort(), ""),
              "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(relay->openConnections(), 2);
    // Once one leaves, a request is served again.
    ::close(held[0]);
    ASSERT_TRUE(test::eventually([&] { return relay->openConnections() == 1; }));
    auto response = TestClient::exchange(relay->listenPort(), codexRequest());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *response;
    ::close(held[1]);
    EXPECT_TRUE(settles(*relay));
    EXPECT_TRUE(upstream_.received().size() == 1);
}

TEST_F(RelayTest, UnreachableDestinationGetsTheRefusalAndNeverTheGreeting) {
    auto relay = start();
    std::uint16_t closed;
    {
        EchoServer gone;
        closed = gone.port();
    }
    auto response = TestClient::exchange(
        relay->listenPort(), "CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, Proxy::refusal);
}

TEST_F(RelayTest, UntrustedUpstreamIsNeverUsed) {
    test::TestCA other("Someone Else");
    TestUpstream impostor(other);
    impostor.respond(
        TestUpstream::Response::eventStream(TestUpstream::messagesStream("m", "c", 1, 1)));
    settings_.upstreamPort = impostor.port();
    auto relay = start();
    auto result =
        TestClient::overConnect(relay->listenPort(), "api.anthropic.com:443", "api.anthropic.com",
                                trust_, "POST /v1/messages HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(result.response, "");
    EXPECT_TRUE(impostor.received().empty() || !impostor.received()[0].complete);
    EXPECT_TRUE(settles(*relay));
    EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace quillmeter
