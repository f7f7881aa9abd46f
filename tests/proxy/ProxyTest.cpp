// The intercepting listener as a local program that never speaks TLS sees it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/Anchors.h"
#include "platform/KeyStore.h"
#include "platform/SerialQueue.h"
#include "proxy/Proxy.h"
#include "proxy/ProxyIdentity.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::TestClient;
using test::TestUpstream;
using namespace std::chrono_literals;

TEST(ProxyTest, ConnectionsThatNeverSayHelloAreClosedAndOpenNoUpstream) {
    test::TestCA ca;
    test::TempDir dir;
    TestUpstream upstream(ca);
    Settings settings = upstream.settings(dir.path());
    auto identity = ProxyIdentity::load(KeyStore(dir / "keys"), dir / "data");
    ASSERT_TRUE(identity.ok()) << identity.error().description;
    SerialQueue queue("quillmeter.relay");
    auto proxy = Proxy::create(*identity, queue, settings, *Anchors::load(settings.resources),
                               [](Record) {});
    ASSERT_TRUE(proxy.ok()) << proxy.error().description;
    std::optional<std::uint16_t> port;
    queue.sync([&] {
        (*proxy)->setHandshakeLimit(300ms);
        (*proxy)->start();
        port = (*proxy)->listenerPort();
    });
    ASSERT_TRUE(port);

    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(TestClient::connectTo(*port));
    auto started = std::chrono::steady_clock::now();
    for (int fd : silent) {
        ASSERT_GE(fd, 0);
        // Closed by the proxy: the read ends instead of waiting for the client's timeout.
        EXPECT_TRUE(TestClient::readAll(fd).has_value());
        ::close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(upstream.connections(), 0u);
    queue.sync([&] { proxy->reset(); });
}

}  // namespace
}  // namespace quillmeter
