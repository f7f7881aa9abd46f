#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "http/WebClient.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestUpstream.h"

namespace quillmeter {
namespace {

using test::TestUpstream;

TEST(WebClientTest, OnlyAProxyOnLoopbackAtTheRelaysPortIsTheRelay) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:7777", true},
        {"127.0.0.1:7777", true},
        {"http://localhost:7777/", true},
        {"http://user:pw@127.1:7777", true},
        {"http://[::1]:7777", true},
        {"socks5://0.0.0.0:7777", true},
        {"http://127.0.0.1:8080", false},
        {"http://127.0.0.1", false},
        {"http://proxy.example:7777", false},
        {"http://10.0.0.1:7777", false},
        {"", false},
    };
    for (const auto& [proxy, own] : cases) {
        EXPECT_EQ(WebClient::proxyIsOwnRelay(proxy, 7777), own) << proxy;
    }
}

class WebClientServerTest : public testing::Test {
  protected:
    WebClientServerTest() {
        std::ofstream(dir_ / "roots.pem") << ca_.certificatePEM();
        options_.trustedRoots = dir_ / "roots.pem";
        options_.connectTo = {"quillmeter.invalid:443:127.0.0.1:" + std::to_string(server_.port())};
    }

    test::TestCA ca_;
    test::TempDir dir_;
    TestUpstream server_{ca_, {"quillmeter.invalid"}};
    WebClient::Options options_;
};

TEST_F(WebClientServerTest, AProxyVariableNamingTheRelayIsSkippedAndAnyOtherIsUsed) {
    server_.respond(TestUpstream::Response::json("{}"));
    WebRequest request;
    request.url = "https://quillmeter.invalid/x";
    // Nothing listens at either proxy address: a request that used one would fail.
    ::setenv("https_proxy", "http://127.0.0.1:7777", 1);
    options_.ownProxyPort = 7777;
    EXPECT_TRUE(WebClient(options_).perform(request).ok());
    options_.ownProxyPort = 7778;
    auto through = WebClient(options_).perform(request);
    ::unsetenv("https_proxy");
    ASSERT_FALSE(through.ok());
    EXPECT_TRUE(WebClient::isNetworkFailure(through.error())) << through.error().description;
}

TEST_F(WebClientServerTest, BodiesAreBoundedInMemoryAndInFiles) {
    TestUpstream::Response big = TestUpstream::Response::json(std::string(1000, 'x'));
    big.repeatFirst = 100;  // 100 kB
    server_.respond(big);
    WebRequest request;
    request.url = "https://quillmeter.invalid/big";
    request.limit = 100'000;
    auto whole = WebClient(options_).perform(request);
    ASSERT_TRUE(whole.ok()) << whole.error().description;
    EXPECT_EQ(whole->body.size(), 100'000u);

    request.file = dir_ / "download";
    auto saved = WebClient(options_).perform(request);
    ASSERT_TRUE(saved.ok()) << saved.error().description;
    EXPECT_TRUE(saved->body.empty());
    EXPECT_EQ(std::filesystem::file_size(dir_ / "download"), 100'000u);

    request.limit = 99'999;
    for (const auto& file : {std::optional<std::filesystem::path>(), request.file}) {
        request.file = file;
        auto over = WebClient(options_).perform(request);
        ASSERT_FALSE(over.ok());
        EXPECT_TRUE(is(over.error(), WebError::tooLarge)) << over.error().description;
    }
}

TEST_F(WebClientServerTest, OnlyTheTrustedRootsAndHttpsAreAccepted) {
    server_.respond(TestUpstream::Response::json("{}"));
    WebRequest request;
    request.url = "https://quillmeter.invalid/";
    // The system's store does not know the test CA.
    WebClient::Options system;
    system.connectTo = options_.connectTo;
    auto untrusted = WebClient(system).perform(request);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_FALSE(WebClient::isNetworkFailure(untrusted.error()));

    request.url = "http://quillmeter.invalid/";
    EXPECT_FALSE(WebClient(options_).perform(request).ok());
    EXPECT_TRUE(server_.received().empty());
}

}  // namespace
}  // namespace quillmeter
