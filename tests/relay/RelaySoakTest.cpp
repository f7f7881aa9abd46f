// Load and faults through the relay and the intercepting proxy: many requests over many
// concurrent connections, Codex-style and intercepted mixed, some cut off by the upstream,
// some abandoned by the client mid-stream, some clients that never finish their head. Nothing
// may crash or leak, and every completed counted response must be recorded exactly once.
//
// QUILLMETER_SOAK_REQUESTS sets the number of requests (10,000 for the full soak).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "attest/KeyStore.h"
#include "net/Anchors.h"
#include "platform/SerialQueue.h"
#include "proxy/Proxy.h"
#include "proxy/ProxyIdentity.h"
#include "relay/Relay.h"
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

int openFiles() {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++count;
        ::closedir(d);
    }
    return count;
}

// What happens to request number `id`.
enum class Kind { codex, claude, codexCut, claudeCut, codexAbort, claudeAbort, slowHead };

Kind kindOf(int id) {
    switch (id % 20) {
        case 3:
            return Kind::codexCut;
        case 4:
            return Kind::claudeCut;
        case 5:
            return Kind::codexAbort;
        case 6:
            return Kind::claudeAbort;
        case 7:
            return Kind::slowHead;
        default:
            return id % 2 == 0 ? Kind::codex : Kind::claude;
    }
}

int requestCount() {
    if (const char* n = std::getenv("QUILLMETER_SOAK_REQUESTS")) return std::atoi(n);
    return std::getenv("QUILLMETER_SANITIZED") != nullptr ? 300 : 1000;
}

TEST(RelaySoakTest, ManyConcurrentRequestsWithFaults) {
    test::TestCA ca;
    test::TempDir dir;
    TestUpstream upstream(ca);
    Settings settings = upstream.settings(dir.path());
    upstream.respond([](const TestUpstream::Request& request) {
        int id = std::atoi(request.body.c_str() + request.body.find(':') + 1);
        Kind kind = kindOf(id);
        std::string msg = "m" + std::to_string(id);
        TestUpstream::Response r;
        if (request.target == "/backend-api/codex/responses") {
            r = TestUpstream::Response::eventStream(
                {"data: {\"type\":\"response.created\"}\n\n", std::string(2000, ':') + "\n\n",
                 "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"" + msg +
                     "\",\"object\":\"response\",\"model\":\"gpt\",\"usage\":{\"input_tokens\":3,"
                     "\"output_tokens\":4}}}\n\n"});
        } else {
            r = TestUpstream::Response::eventStream(
                TestUpstream::messagesStream(msg, "claude", 3, 4, 20));
        }
        r.headers.push_back({"Date", "Wed, 16 Dec 2026 10:00:00 GMT"});
        if (kind == Kind::codexCut || kind == Kind::claudeCut) r.cutAfter = 300;
        if (kind == Kind::codexAbort || kind == Kind::claudeAbort)
            r.pause = std::chrono::milliseconds(5);
        return r;
    });
    auto identity = ProxyIdentity::load(KeyStore(dir / "keys"), dir / "data");
    ASSERT_TRUE(identity.ok());
    std::string trust = ProxyIdentity::file(dir / "data").string();

    std::mutex mutex;
    std::map<std::string, int> recorded;
    SerialQueue queue("quillmeter.relay");
    auto relay = *Relay::create(
        queue,
        [&](std::string bytes, std::function<void(Result<void>)> done) {
            auto record = Record::decode(bytes);
            std::lock_guard lock(mutex);
            ++recorded[record ? record->msgId : "?"];
            done({});
        },
        &*identity, settings, *Anchors::load(settings.resources), 0);
    relay->start();
    std::uint16_t port = relay->listenPort();

    int filesBefore = openFiles();
    long memoryBefore = test::residentKB();
    const int total = requestCount();
    std::atomic<int> next{0};
    std::vector<char> completed(static_cast<std::size_t>(total), 0);
    auto worker = [&] {
        for (int id; (id = next++) < total;) {
            std::string body = "{\"id\":" + std::to_string(id) + "}";
            Kind kind = kindOf(id);
            bool claude =
                kind == Kind::claude || kind == Kind::claudeCut || kind == Kind::claudeAbort;
            std::string request =
                std::string(claude ? "POST /v1/messages" : "POST /chatgpt/codex/responses") +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
            if (kind == Kind::slowHead) {
                int fd = TestClient::connectTo(port);
                TestClient::sendAll(fd,
                                    id % 40 == 7 ? "CONNECT api.anth" : "POST /chatgpt/codex/resp");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ::close(fd);
            } else if (kind == Kind::codexAbort) {
                int fd = TestClient::connectTo(port);
                TestClient::sendAll(fd, request);
                char buf[64];
                (void)::recv(fd, buf, sizeof buf, 0);
                ::close(fd);
            } else if (claude) {
                auto result = TestClient::overConnect(
                    port, "api.anthropic.com:443", "api.anthropic.com", trust, request,
                    kind == Kind::claudeAbort ? 100 : static_cast<std::size_t>(-1));
                completed[static_cast<std::size_t>(id)] =
                    kind == Kind::claude && result.error.empty() &&
                    result.response.find("message_stop") != std::string::npos;
            } else {
                auto response = TestClient::exchange(port, request);
                completed[static_cast<std::size_t>(id)] =
                    kind == Kind::codex && response &&
                    response->find("response.completed") != std::string::npos;
            }
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 64; ++i) workers.emplace_back(worker);
    auto started = std::chrono::steady_clock::now();
    for (auto& w : workers) w.join();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
            .count();
    };
    std::printf("soak: requests done after %lld ms\n", static_cast<long long>(elapsed()));

    // Let the last closes and grace periods run out.
    bool settled = false;
    for (int i = 0; i < 1500 && !settled; ++i) {
        settled = relay->idle() && relay->openConnections() == 0;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(settled) << "open " << relay->openConnections();
    std::printf("soak: settled after %lld ms\n", static_cast<long long>(elapsed()));

    int expected = 0;
    std::lock_guard lock(mutex);
    for (int id = 0; id < total; ++id) {
        if (!completed[static_cast<std::size_t>(id)]) continue;
        ++expected;
        EXPECT_EQ(recorded["m" + std::to_string(id)], 1) << "request " << id;
    }
    for (const auto& [msg, count] : recorded) EXPECT_EQ(count, 1) << msg;
    // Clients that abandon a request abort its counting too, so only completed ones are owed;
    // but most requests complete.
    EXPECT_GT(expected, total * 6 / 10);

    // The intercepting listener's connections close through their links; give the last ones
    // their grace period, then no descriptor may be left behind.
    bool closed = false;
    for (int i = 0; i < 1200 && !closed; ++i) {
        closed = openFiles() <= filesBefore;
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(openFiles(), filesBefore);
    std::printf("soak: %d requests, %d completed and counted, resident memory %ld KB -> %ld KB\n",
                total, expected, memoryBefore, test::residentKB());
}

}  // namespace
}  // namespace quillmeter
