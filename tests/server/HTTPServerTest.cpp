#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "ServerFixture.h"
#include "server/HTTPServer.h"
#include "support/Process.h"
#include "support/Program.h"
#include "support/TestClient.h"

namespace quillmeter {
namespace {

using test::TestClient;

class HTTPServerTest : public test::ServerFixture {
  protected:
    void start(HTTPServer::Options options = {}) {
        options.port = 0;
        options.threads = 2;
        options.trustedProxies = {"127.0.0.1"};
        auto started = HTTPServer::start(
            options, [this](const ServerRequest& r) { return app->handle(r); },
            [this](std::string_view line) {
                std::lock_guard lock(mutex);
                requestLog += std::string(line) + "\n";
            });
        ASSERT_TRUE(started) << started.error().description;
        server = std::move(*started);
    }

    std::string exchange(const std::string& request) {
        return TestClient::exchange(server->port(), request).value_or("(no answer)");
    }

    std::string loggedSoFar() {
        std::lock_guard lock(mutex);
        return requestLog;
    }

    std::string requestLog;
    std::unique_ptr<HTTPServer> server;
};

TEST_F(HTTPServerTest, RequestsAreAnsweredAndLoggedWithoutBodiesFromTheForwardedClient) {
    start();
    const std::string text = body(published());
    std::string answer = exchange(
        "POST /api/publish HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nX-Forwarded-For: 6.6.6.6, "
        "198.51.100.7\r\nContent-Length: " +
        std::to_string(text.size()) + "\r\n\r\n" + text);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(
        answer.find("{\"kind\":\"software key\",\"url\":\"https://usage.example.org/octocat\"}"),
        std::string::npos);

    answer = exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nok\n"), std::string::npos);

    // The page as rendered, then the same bytes again from memory, sent from the kept copy.
    const std::string page = "GET /octocat HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string rendered = exchange(page);
    EXPECT_EQ(rendered.rfind("HTTP/1.1 200", 0), 0u) << rendered;
    const std::string kept = exchange(page);
    EXPECT_EQ(kept.substr(kept.find("\r\n\r\n")), rendered.substr(rendered.find("\r\n\r\n")));
    EXPECT_GT(kept.size() - kept.find("\r\n\r\n"), 1000u);

    // A path that would break the log line is escaped in it.
    exchange("GET /a%0aforged%20line HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");

    const std::string log = loggedSoFar();
    EXPECT_NE(log.find("198.51.100.7 POST /api/publish 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1 GET /healthz 200 3 "), std::string::npos) << log;
    EXPECT_NE(log.find("GET /a\\x0aforged\\x20line 404"), std::string::npos) << log;
    for (const std::string& secret : {keyId, std::string("assertion"), std::string("6.6.6.6")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(HTTPServerTest, ConnectionsPerAddressAreLimitedAndABodyPastTheBoundIsRefusedUnread) {
    HTTPServer::Options options;
    options.perAddressLimit = 2;
    options.bodyLimit = 1024;
    start(options);
    // Two connections from one address are held; a third is closed at once.
    const int a = TestClient::connectTo(server->port());
    const int b = TestClient::connectTo(server->port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string answer = exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.find("200"), std::string::npos) << answer;
    ::close(a);
    ::close(b);
    // Once the server has seen them closed, the address may connect again.
    EXPECT_TRUE(test::eventually([&] {
        answer = exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return answer.rfind("HTTP/1.1 200", 0) == 0;
    })) << answer;

    answer = exchange(
        "POST /api/publish HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n{\"login\":");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;

    // Without a declared length (chunked), the bound holds as the body arrives.
    const std::string chunk(800, 'x');
    answer = exchange(
        "POST /api/publish HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n320\r\n" +
        chunk + "\r\n320\r\n" + chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
}

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(ServerProgramTest, StartsServesAndStopsInOrderOnSIGTERMWithoutLoggingTheToken) {
    test::TempDir dir;
    const std::uint16_t port = freePort();
    test::Process server;
    ASSERT_TRUE(server.start({std::string(QUILLMETER_TEST_BUNDLE) + "/bin/quillmeter-server",
                              "--listen", "127.0.0.1:" + std::to_string(port)},
                             {{"QUILLMETER_GITHUB_TOKEN", "ghp_secret0123456789"},
                              {"STATE_DIRECTORY", dir.path().string()}},
                             "/dev/null", dir / "server.log"));
    std::optional<std::string> answer;
    for (int i = 0; i < 250 && !answer; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer = TestClient::exchange(port,
                                      "GET /healthz HTTP/1.1\r\nHost: x\r\n"
                                      "Connection: close\r\n\r\n");
    }
    ASSERT_TRUE(answer) << dir.read("server.log");
    EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
    EXPECT_TRUE(std::filesystem::exists(dir / "quillmeter-server.db"));
    EXPECT_EQ(server.stop(SIGTERM), 0);
    const std::string log = dir.read("server.log");
    EXPECT_NE(log.find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1 GET /healthz 200"), std::string::npos) << log;
    EXPECT_NE(log.find("quillmeter-server: stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("ghp_secret"), std::string::npos) << log;
}

}  // namespace
}  // namespace quillmeter
