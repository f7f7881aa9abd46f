// What the relay owns, and what it holds in memory: a slow or vanished client never makes the
// process hold a response, the relay can be dropped from its own queue, and dropping it ends
// everything it started.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "attest/KeyStore.h"
#include "net/Anchors.h"
#include "platform/SerialQueue.h"
#include "proxy/ProxyIdentity.h"
#include "relay/Relay.h"
#include "relay/RelayFixture.h"
#include "support/ResidentMemory.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestClient.h"
#include "support/TestUpstream.h"
#include "usage/Record.h"

namespace quillmeter {
namespace {

using test::TestClient;
using test::TestUpstream;
using namespace std::chrono_literals;

bool sanitized() {
    return std::getenv("QUILLMETER_SANITIZED") != nullptr;
}

// An event stream of `mebibytes` of filler and a final usage event, framed by its length.
TestUpstream::Response bigStream(std::size_t mebibytes);

// One MiB of event-stream comment lines: filler that every reader skips.
std::string fillerMiB() {
    std::string line = ": " + std::string(1021, 'x') + "\n";
    std::string out;
    for (int i = 0; i < 1024; ++i) out += line;
    return out;
}

const std::string kCompleted =
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":"
    "\"resp_big\",\"object\":\"response\",\"model\":\"gpt-5\",\"usage\":{\"input_tokens\":10,"
    "\"output_tokens\":5}}}\n\n";

TestUpstream::Response bigStream(std::size_t mebibytes) {
    auto response = TestUpstream::Response::eventStream({fillerMiB(), kCompleted});
    response.framing = TestUpstream::Response::Framing::length;
    response.repeatFirst = mebibytes;
    return response;
}

const std::string kRequest =
    "POST /chatgpt/codex/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
    "application/json\r\nContent-Length: 2\r\n\r\n{}";

// A listening socket whose accept queue is full, so that a further connect to it neither
// succeeds nor fails: the SYN is dropped and retried for minutes.
class NeverAnswers {
  public:
    NeverAnswers() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // With a backlog of 0 the queue holds one connection.
        filler_ = TestClient::connectTo(port_);
    }
    ~NeverAnswers() {
        ::close(filler_);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

class RelayLifetimeTest : public test::RelayFixture {
  protected:
    std::size_t recordCount() { return records().size(); }
};

TEST_F(RelayLifetimeTest, AStalledClientKeepsTheResponseOutOfMemoryAndItIsCountedOnce) {
    // Under the sanitizers freed memory is held in quarantine, so resident size says nothing
    // there; the stream is smaller and only the count is checked.
    const std::size_t mebibytes = sanitized() ? 24 : 200;
    upstream_.respond(bigStream(mebibytes));
    auto relay = start();

    int fd = TestClient::connectTo(relay->listenPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TestClient::sendAll(fd, kRequest));
    ASSERT_TRUE(TestClient::readExactly(fd, 64 * 1024));
    // The client stops reading; the transfer must stop too once the kernel's buffers and the
    // relay's bounded backlog are full.
    long idle = test::residentKB();
    long peak = idle;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        peak = std::max(peak, test::residentKB());
    }
    std::printf("resident KB with a stalled client on a %zu MiB stream: idle %ld, peak %ld\n",
                mebibytes, idle, peak);
    if (!sanitized()) {
        EXPECT_LT(peak - idle, 24 * 1024) << "resident KB grew from " << idle << " to " << peak;
    }
    EXPECT_EQ(recordCount(), 0u);

    // Reading again drains the rest: every byte arrives, and the response counts once.
    std::size_t total = 64 * 1024;
    std::string tail;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        tail.append(buffer, static_cast<std::size_t>(n));
        if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
    ::close(fd);
    EXPECT_NE(tail.find("resp_big"), std::string::npos);
    EXPECT_GT(total, mebibytes * 1024 * 1024);
    ASSERT_TRUE(settles(*relay, 30s));
    EXPECT_EQ(recordCount(), 1u);
}

TEST_F(RelayLifetimeTest, AClientThatLeavesMidStreamStillHasTheResponseCounted) {
    upstream_.respond(bigStream(16));
    auto relay = start();
    int fd = TestClient::connectTo(relay->listenPort());
    ASSERT_TRUE(TestClient::sendAll(fd, kRequest));
    ASSERT_TRUE(TestClient::readExactly(fd, 64 * 1024));
    // Let the relay's backlog fill and the transfer pause, then walk away.
    std::this_thread::sleep_for(300ms);
    ::close(fd);
    ASSERT_TRUE(settles(*relay, 30s));
    EXPECT_EQ(recordCount(), 1u);
}

TEST_F(RelayLifetimeTest, TheRelayCanBeDroppedFromItsOwnQueue) {
    upstream_.respond(bigStream(64));
    auto relay = start();
    // A transfer in flight, paused for a client that does not read.
    int fd = TestClient::connectTo(relay->listenPort());
    ASSERT_TRUE(TestClient::sendAll(fd, kRequest));
    ASSERT_TRUE(TestClient::readExactly(fd, 1024));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(relay->transfers(), 1u);
    // The last reference goes inside work of the relay's own queue.
    queue_.post([last = std::move(relay)]() mutable { last.reset(); });
    queue_.sync([] {});
    // The client sees its connection end.
    char buffer[65536];
    ssize_t n = 0;
    do {
        n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n > 0);
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(recordCount(), 0u);
}

TEST_F(RelayLifetimeTest, DroppingTheRelayEndsConnectsStillInFlight) {
    NeverAnswers nowhere;
    std::string authority = "127.0.0.1:" + std::to_string(nowhere.port());
    // A tunnel for an absolute-form request, and one for a CONNECT, whose connects cannot
    // complete.
    for (const std::string& request : {"GET http://" + authority + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
                                       "CONNECT " + authority + " HTTP/1.1\r\n\r\n"}) {
        auto relay = start();
        int fd = TestClient::connectTo(relay->listenPort());
        ASSERT_TRUE(TestClient::sendAll(fd, request));
        std::this_thread::sleep_for(200ms);
        auto started = std::chrono::steady_clock::now();
        relay.reset();
        // Nothing is left holding the client: its connection ends at once, not when the
        // connect would have given up minutes later.
        auto rest = TestClient::readAll(fd);
        ::close(fd);
        EXPECT_TRUE(rest.has_value()) << request;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << request;
    }
}

}  // namespace
}  // namespace quillmeter
