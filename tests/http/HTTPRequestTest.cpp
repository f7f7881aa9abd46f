#include <gtest/gtest.h>

#include "http/HTTPRequest.h"

namespace quillmeter {
namespace {

using Kind = HTTPRequest::Parse::Kind;

TEST(HTTPRequestParseTest, CompleteRequestKeepsHeadersInOrderWithRepeats) {
    auto p = HTTPRequest::parse(
        "POST /v1/messages?beta=true HTTP/1.1\r\n"
        "Host: 127.0.0.1:7777\r\n"
        "X-Tag:  one \t\r\n"
        "no colon here\r\n"
        "x-tag:two\r\n"
        "Empty:\r\n"
        "Odd: a: b\r\n"
        "Content-Length: 5\r\n"
        "\r\n"
        "hello");
    ASSERT_TRUE(p.complete());
    EXPECT_EQ(p.request.method, "POST");
    EXPECT_EQ(p.request.target, "/v1/messages?beta=true");
    std::vector<HTTPRequest::Header> expected{{"Host", "127.0.0.1:7777"},
                                              {"X-Tag", "one"},
                                              {"x-tag", "two"},
                                              {"Empty", ""},
                                              {"Odd", "a: b"},
                                              {"Content-Length", "5"}};
    EXPECT_EQ(p.request.headers, expected);
    EXPECT_EQ(p.request.body, "hello");
}

TEST(HTTPRequestParseTest, DecidesCompleteIncompleteOrInvalid) {
    struct Case {
        std::string buffer;
        Kind kind;
        std::string body;
    };
    const std::string head = "POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    const Case cases[] = {
        {"", Kind::incomplete, ""},
        {"GET / HTTP/1.1\r\nHost: x\r\n", Kind::incomplete, ""},
        {"GET / HTTP/1.1\r\n" + std::string(100000, 'a') + "\r\n", Kind::incomplete, ""},
        {head + "abc", Kind::incomplete, ""},
        {head + "abcd", Kind::complete, "abcd"},
        {head + "abcdGET / HTTP/1.1\r\n\r\n", Kind::complete, "abcd"},
        {"GET / HTTP/1.1\r\n\r\nextra", Kind::complete, ""},
        {"GET  /   HTTP/1.1 \r\n\r\n", Kind::complete, ""},
        {"GET / HTTP/1.1\r\ncontent-length: +2\r\n\r\nab", Kind::complete, "ab"},
        {"GET / HTTP/1.1\r\nCONTENT-LENGTH: 0\r\n\r\n", Kind::complete, ""},
        {"GET / HTTP/1.1\r\nContent-Length: -0\r\n\r\n", Kind::complete, ""},
        // The first content-length counts.
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\nxy", Kind::complete, "x"},
        // A space before the colon makes another name: no declared length.
        {"GET / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", Kind::complete, ""},
        {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::invalid, ""},
        {"GET / HTTP/1.1\r\nContent-Length: 1a\r\n\r\n", Kind::invalid, ""},
        {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", Kind::invalid, ""},
        {"GET / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", Kind::invalid, ""},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", Kind::invalid, ""},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Kind::invalid, ""},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\ntransfer-encoding: identity\r\n\r\n",
         Kind::invalid, ""},
        {"POST / HTTP/1.1\r\nTRANSFER-ENCODING:\r\n\r\n", Kind::invalid, ""},
        {"GET /\r\n\r\n", Kind::invalid, ""},
        {"GET / HTTP/1.1 x\r\n\r\n", Kind::invalid, ""},
        {"GET api.anthropic.com:443 HTTP/1.1\r\n\r\n", Kind::invalid, ""},
        {"GET http://127.0.0.1:7777/ HTTP/1.1\r\n\r\n", Kind::invalid, ""},
        {"GET * HTTP/1.1\r\n\r\n", Kind::invalid, ""},
        {"\r\n\r\n", Kind::invalid, ""},
    };
    for (const Case& c : cases) {
        auto p = HTTPRequest::parse(c.buffer);
        EXPECT_EQ(p.kind, c.kind) << testing::PrintToString(c.buffer.substr(0, 80));
        if (p.complete()) {
            EXPECT_EQ(p.request.body, c.body);
        }
    }
}

TEST(HTTPRequestParseTest, BodyCompletesWithItsLastByte) {
    const std::string request = "POST /v1/messages HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    for (std::size_t n = 0; n < request.size(); ++n) {
        EXPECT_FALSE(HTTPRequest::parse(request.substr(0, n)).complete()) << n;
    }
    EXPECT_TRUE(HTTPRequest::parse(request).complete());
}

TEST(HTTPRequestParseTest, HeadTextIsRepairedAndTrimmedOfUnicodeSpaces) {
    auto p = HTTPRequest::parse(
        "GET /\xFF HTTP/1.1\r\nX: \xC2\xA0\xE3\x80\x80v\xE2\x80\x83\t\r\nY: caf\xC3\xA9\r\n\r\n");
    ASSERT_TRUE(p.complete());
    EXPECT_EQ(p.request.target, "/\xEF\xBF\xBD");
    EXPECT_EQ(p.request.headers[0].second, "v");
    EXPECT_EQ(p.request.headers[1].second, "caf\xC3\xA9");
}

TEST(HTTPRequestProxiedTest, ExtractsHostPortAndOriginForm) {
    struct Case {
        std::string target;
        std::string host;
        std::int32_t port;
        std::string path;
    };
    const Case cases[] = {
        {"http://[::1]:7777/v1/messages", "::1", 7777, "/v1/messages"},
        {"http://[::1]/x", "::1", 80, "/x"},
        {"http://127.0.0.1:7777/chatgpt/codex?a=1", "127.0.0.1", 7777, "/chatgpt/codex?a=1"},
        {"http://Example.COM/", "Example.COM", 80, "/"},
        {"HTTP://example.com", "example.com", 80, "/"},
        {"http://example.com?q=1", "example.com", 80, "/?q=1"},
        {"http://example.com:+8080/a", "example.com", 8080, "/a"},
        {"http://user@example.com:81/a", "user@example.com", 81, "/a"},
        {"http://localhost:65535/", "localhost", 65535, "/"},
    };
    for (const Case& c : cases) {
        std::string buffer = "GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\nbody";
        auto p = HTTPRequest::proxied(buffer);
        ASSERT_TRUE(p.has_value()) << c.target;
        EXPECT_EQ(p->host, c.host) << c.target;
        EXPECT_EQ(p->port, c.port) << c.target;
        EXPECT_EQ(p->originForm, "GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\nbody") << c.target;
    }
}

TEST(HTTPRequestProxiedTest, RefusesWhatIsNotAbsoluteFormWithAUsablePort) {
    for (std::string buffer :
         {"GET http://example.com/ HTTP/1.1", "GET / HTTP/1.1\r\n\r\n",
          "CONNECT api.anthropic.com:443 HTTP/1.1\r\n\r\n",
          "GET https://example.com/ HTTP/1.1\r\n\r\n", "GET http://example.com/\r\n\r\n",
          "GET http://example.com/ HTTP/1.1 x\r\n\r\n", "GET http://example.com:/ HTTP/1.1\r\n",
          "GET http://example.com:0/ HTTP/1.1\r\n", "GET http://example.com:70000/ HTTP/1.1\r\n",
          "GET http://example.com:-80/ HTTP/1.1\r\n", "GET http://example.com:8o/ HTTP/1.1\r\n",
          "GET http:/// HTTP/1.1\r\n", "GET http://:80/ HTTP/1.1\r\n",
          "GET http://[]:80/ HTTP/1.1\r\n", "GET http://[[/ HTTP/1.1\r\n"}) {
        EXPECT_FALSE(HTTPRequest::proxied(buffer).has_value()) << buffer;
    }
}

TEST(HTTPRequestProxiedTest, ForwardedDropsConnectionOptionsAndEndsWithConnectionClose) {
    auto p = HTTPRequest::proxied(
        "POST http://example.com:8080/up HTTP/1.1\r\n"
        "Host: example.com:8080\r\n"
        "CONNECTION: keep-alive\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "keep-alive: timeout=5\r\n"
        "Connectionx: stays\r\n"
        "Content-Length: 10\r\n"
        "\r\n"
        "first");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->forwarded(),
              "POST /up HTTP/1.1\r\n"
              "Host: example.com:8080\r\n"
              "Connectionx: stays\r\n"
              "Content-Length: 10\r\n"
              "Connection: close\r\n"
              "\r\n"
              "first");

    auto partial = HTTPRequest::proxied("GET http://example.com/ HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(partial.has_value());
    EXPECT_FALSE(partial->forwarded().has_value());

    auto bare = HTTPRequest::proxied("GET http://example.com/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->forwarded(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace quillmeter
