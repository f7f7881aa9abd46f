#include <gtest/gtest.h>

#include "http/Head.h"

namespace quillmeter {
namespace {

Head head(const std::string& lines) {
    auto split = Head::split(lines + "\r\n\r\n");
    EXPECT_TRUE(split.has_value());
    return split ? split->first : Head{};
}

TEST(Head, SplitsAtTheFirstBlankLine) {
    EXPECT_FALSE(Head::split("GET / HTTP/1.1\r\nHost: x\r\n\r").has_value());
    EXPECT_FALSE(Head::split("GET / HTTP/1.1\n\n").has_value());

    const std::string bytes = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody\r\n\r\nmore";
    auto split = Head::split(bytes);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->first.raw, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(split->first.lines, (std::vector<std::string>{"GET / HTTP/1.1", "Host: x"}));
    EXPECT_EQ(split->second, "body\r\n\r\nmore");
    EXPECT_EQ(split->second.data(), bytes.data() + 27);

    // Lines are text: invalid UTF-8 is replaced, while `raw` keeps the bytes.
    const std::string oddBytes = "HTTP/1.1 200 OK\r\nrequest-id: a\xff\xc3\r\n\r\n";
    auto odd = Head::split(oddBytes);
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->first.lines[1], "request-id: a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(odd->first.value("request-id"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(odd->first.raw, oddBytes);
}

TEST(Head, FindsHeaderValues) {
    Head h = head(
        "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Type: \t text/event-stream \t\r\n"
        "content-type: second\r\nContent-Length : 5\r\nX-Empty:\r\nRequest-Id:req:1");
    EXPECT_EQ(h.value("content-type"), "text/event-stream");  // the first match, trimmed
    EXPECT_EQ(h.value("x-empty"), "");
    EXPECT_EQ(h.value("request-id"), "req:1");            // split at the first colon
    EXPECT_EQ(h.value("content-length"), std::nullopt);   // blank before the colon
    EXPECT_EQ(h.value("http/1.1 200 ok"), std::nullopt);  // the start line is no header
    EXPECT_EQ(head("HTTP/1.1 200 OK").value("date"), std::nullopt);
}

TEST(Head, FramingOfTheBody) {
    struct Case {
        const char* headers;
        std::optional<Framing> response;  // as a response head; a request differs only without
                                          // either framing header
    };
    const Case cases[] = {
        {"Transfer-Encoding: chunked", Framing::chunked()},
        {"Transfer-Encoding:CHUNKED  ", Framing::chunked()},
        {"transfer-encoding: gzip, chunked", std::nullopt},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", std::nullopt},
        {"Content-Length: 42", Framing::length(42)},
        {"Content-Length: 0", Framing::length(0)},
        {"content-length: 999999999999999", Framing::length(999999999999999)},
        {"Content-Length: 1000000000000000", std::nullopt},
        {"Content-Length: ", std::nullopt},
        {"Content-Length: +5", std::nullopt},
        {"Content-Length: 0x10", std::nullopt},
        {"Content-Length: 5, 5", std::nullopt},
        {"Content-Length: 5\r\nContent-Length: 5", std::nullopt},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked", std::nullopt},
        {"Content-Length : 5", std::nullopt},  // not a token name
        {"Bad\x01Name: x", std::nullopt},
        {": no name", std::nullopt},
        {"No-Colon", std::nullopt},
        {"X-Fine_Name~!#$%&'*+.^`|: y", Framing::untilClose()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        Head h = head(std::string("HTTP/1.1 200 OK\r\n") + c.headers);
        EXPECT_EQ(h.framing(true), c.response);
        std::optional<Framing> request = h.framing(false);
        if (c.response && c.response->kind() == Framing::Kind::untilClose) {
            EXPECT_EQ(request, Framing::length(0));
        } else {
            EXPECT_EQ(request, c.response);
        }
    }
}

TEST(Head, AsksForIdentityByReplacingEveryAcceptEncodingLine) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"POST /v1/messages HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br\r\nA: b\r\n\r\n",
         "POST /v1/messages HTTP/1.1\r\nAccept-Encoding: identity\r\nA: b\r\n\r\n"},
        {"P / HTTP/1.1\r\naccept-ENCODING:br\r\nACCEPT-ENCODING:  *\r\n\r\n",
         "P / HTTP/1.1\r\nAccept-Encoding: identity\r\nAccept-Encoding: identity\r\n\r\n"},
        {"P / HTTP/1.1\r\nAccept-Encoding : gzip\r\nX-Accept-Encoding: gzip\r\n\r\n",
         "P / HTTP/1.1\r\nAccept-Encoding : gzip\r\nX-Accept-Encoding: gzip\r\n\r\n"},
        {"P / HTTP/1.1\r\nHost: x\r\n\r\n", "P / HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            head(std::string(c.in).substr(0, std::string(c.in).size() - 4)).askingForIdentity(),
            c.out);
    }
}

}  // namespace
}  // namespace quillmeter
