// The intercepting listener as local programs and upstreams that misbehave see it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "attest/KeyStore.h"
#include "net/Anchors.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "proxy/ExchangeFixtures.h"
#include "proxy/Proxy.h"
#include "proxy/ProxyIdentity.h"
#include "support/Program.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::TestClient;
using test::TestUpstream;
using namespace std::chrono_literals;

class ProxyTest : public testing::Test {
  protected:
    void SetUp() override {
        auto identity = ProxyIdentity::load(KeyStore(dir.path() / "keys"), dir.path() / "data");
        ASSERT_TRUE(identity.ok()) << identity.error().description;
        identity_.emplace(std::move(*identity));
        trust = ProxyIdentity::file(dir.path() / "data").string();
    }

    void TearDown() override {
        if (proxy) queue.sync([&] { proxy.reset(); });
    }

    // Starts the proxy with the given limits; answers its intercepting listener's port.
    std::uint16_t start(std::chrono::milliseconds handshake, std::chrono::milliseconds stall) {
        auto made = Proxy::create(*identity_, queue, settings, *Anchors::load(settings.resources),
                                  [this](Record record) {
                                      std::lock_guard lock(mutex);
                                      records.push_back(std::move(record));
                                  });
        EXPECT_TRUE(made.ok()) << made.error().description;
        proxy = *made;
        std::optional<std::uint16_t> port;
        queue.sync([&] {
            proxy->setHandshakeLimit(handshake);
            proxy->setStallLimit(stall);
            proxy->start();
            port = proxy->listenerPort();
        });
        EXPECT_TRUE(port);
        return port.value_or(0);
    }

    test::TestCA ca;
    test::TempDir dir;
    TestUpstream upstream{ca};
    Settings settings = upstream.settings(dir.path());
    std::optional<ProxyIdentity> identity_;
    std::string trust;
    SerialQueue queue{"quillmeter.relay"};
    std::shared_ptr<Proxy> proxy;
    std::mutex mutex;
    std::vector<Record> records;
};

TEST_F(ProxyTest, ConnectionsThatNeverSayHelloAreClosedAndOpenNoUpstream) {
    const std::uint16_t port = start(300ms, Proxy::stallLimit);
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(TestClient::connectTo(port));
    auto started = std::chrono::steady_clock::now();
    for (int fd : silent) {
        ASSERT_GE(fd, 0);
        // Closed by the proxy: the read ends instead of waiting for the client's timeout.
        EXPECT_TRUE(TestClient::readAll(fd).has_value());
        ::close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(upstream.connections(), 0u);
}

// A client's first bytes open its upstream while its handshake runs, up to the bound on such
// upstreams; past the bound, and for a client whose handshake never completes, nothing more is
// opened, and every one of them is closed at the handshake limit. With no early upstreams at
// all, a request still goes through once the handshake has completed, and is counted.
TEST_F(ProxyTest, AHelloOpensItsUpstreamEarlyWithinTheBound) {
    const std::uint16_t port = start(400ms, Proxy::stallLimit);
    queue.sync([&] { proxy->setEarlyUpstreams(2); });
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(TestClient::connectTo(port));
        ASSERT_GE(clients.back(), 0);
        TestClient::sendAll(clients.back(), std::string("\x16\x03\x01", 3));  // a record begins
    }
    EXPECT_TRUE(test::eventually([&] { return upstream.connections() == 2; }));
    for (int fd : clients) {
        EXPECT_TRUE(TestClient::readAll(fd).has_value());
        ::close(fd);
    }
    EXPECT_EQ(upstream.connections(), 2u);

    queue.sync([&] { proxy->setEarlyUpstreams(0); });
    upstream.respond(TestUpstream::Response::eventStream(
        TestUpstream::messagesStream("msg_1", "claude", 1, 2, 1)));
    auto result =
        TestClient::overConnect(port, "", "api.anthropic.com", trust, test::countedRequest("{}"));
    EXPECT_EQ(result.error, "");
    EXPECT_NE(result.response.find("message_stop"), std::string::npos);
    std::lock_guard lock(mutex);
    EXPECT_EQ(records.size(), 1u);
}

// An upstream that goes silent while a response is owed ends the exchange once the stall limit
// has passed, as the relay's forwarder does; one that is slow but never silent that long is
// left alone.
TEST_F(ProxyTest, AnUpstreamSilentWhileAResponseIsAwaitedIsCutAtTheStallLimit) {
    const std::uint16_t port = start(Proxy::handshakeLimit, 250ms);
    const auto pieces = TestUpstream::messagesStream("msg_1", "claude", 1, 2, 5);
    TestUpstream::Response silentAfterHead = TestUpstream::Response::eventStream(pieces);
    silentAfterHead.pause = 20s;
    TestUpstream::Response steady = TestUpstream::Response::eventStream(pieces);
    steady.pause = 50ms;
    struct Case {
        const char* name;
        std::string request;
        TestUpstream::Response response;
        bool cut;
    };
    const Case cases[] = {
        // The upstream waits for the rest of the body and answers nothing meanwhile.
        {"no head comes",
         "POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\nContent-Length: 9\r\n\r\n{}",
         steady, true},
        {"silent after the head", test::countedRequest("{}"), silentAfterHead, true},
        {"slow but steady", test::countedRequest("{}"), steady, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upstream.respond(c.response);
        std::vector<std::string> log;
        std::mutex logMutex;
        Log::Capture capture([&](std::string_view line) {
            std::lock_guard lock(logMutex);
            log.emplace_back(line);
        });
        const auto started = std::chrono::steady_clock::now();
        auto result = TestClient::overConnect(port, "", "api.anthropic.com", trust, c.request);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result.error, "");
        std::lock_guard lock(logMutex);
        if (c.cut) {
            EXPECT_LT(took, 5s);
            EXPECT_EQ(result.response.find("message_stop"), std::string::npos);
            EXPECT_EQ(log, std::vector<std::string>{
                               "quillmeter proxy: upstream: nothing received for 250 ms"});
        } else {
            EXPECT_NE(result.response.find("message_stop"), std::string::npos);
            EXPECT_TRUE(log.empty()) << log.front();
        }
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(records.size(), 1u);
}

}  // namespace
}  // namespace quillmeter
